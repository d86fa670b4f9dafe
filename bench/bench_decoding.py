"""Compressed bombs against the body limit: a peer in a child process
answers with a body that inflates just past the 64 MiB limit (gzip, deflate,
and gzip inside gzip), or whose gzip layer inflates to 2.3 GB of empty
deflate blocks ("deflate, gzip": the inner layer gives out nothing, and the
gzip layer's output counts against the limit); the blocking chat and the
asynchronous chat read it to their limit error (the empty blocks: the
blocking chat, the asynchronous one reading to its time-out). Each is timed
against zlib itself inflating the same bytes to the limit (one decompress
call per layer, each to the limit) and the ratio printed, call time over
zlib time (goal: at most 2x). A second reading runs while another thread
of the process keeps asking for the GIL, where a reader that gives the GIL up
every few kilobytes waits for it each time."""
import asyncio
import os
import subprocess
import sys
import zlib
from pathlib import Path

from benchkit import best, size  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "src"), str(ROOT / "tests")]

from kelvaracore.museforge import OpenAIHelper  # noqa: E402
from shared_testkit import GilSeeker  # noqa: E402
from standins.hostile import deflate_bomb, empty_blocks_in_gzip, gzip_bomb, nested_gzip_bomb  # noqa: E402

LIMIT = 64 * 1024 * 1024
INFLATED = size(LIMIT + 16 * 1024 * 1024, LIMIT + 1024 * 1024)
ROUNDS = size(5, 1)
MESSAGES = [{"role": "user", "content": "hi"}]
BOTH = ("blocking chat", "async chat")
# behaviour of the peer: (its body, the zlib wbits of each layer, outermost
# first, the bytes zlib gives out to the limit, the calls timed)
BOMBS = {
    "gzip": (lambda: gzip_bomb(INFLATED), "gzip_bomb", (31,), LIMIT + 1, BOTH),
    "deflate": (lambda: deflate_bomb(INFLATED), "deflate_bomb", (15,), LIMIT + 1, BOTH),
    "gzip, gzip": (lambda: nested_gzip_bomb(INFLATED), "nested_gzip", (31, 31), LIMIT + 1, BOTH),
    "deflate, gzip (empty blocks)": (lambda: empty_blocks_in_gzip(2300 << 20), "deflate_in_gzip", (31, 15), 0,
                                     ("blocking chat",)),
}
SERVER = """
import sys
sys.path.insert(0, {tests!r})
from standins.hostile import HostilePeer
peer = HostilePeer({behaviour!r}, bomb={inflated})
peer.__enter__()
print(peer.url, flush=True)
sys.stdin.read()
"""


def zlib_to_limit(body, layers):
    """zlib inflating `body` layer by layer, each layer to the limit."""
    for wbits in layers:
        body = zlib.decompressobj(wbits).decompress(body, LIMIT + 1)
    return body


def blocking(url):
    try:
        OpenAIHelper.chat(MESSAGES, "m", "key", None, timeout_sec=120, api_url=url)
    except Exception as e:  # noqa: BLE001
        return str(e)
    return "no error"


def asynchronous(url):
    OpenAIHelper.OPENAI_GPT_COMPLETION_URL = url
    try:
        asyncio.run(OpenAIHelper.chat_async(MESSAGES, "m", "key", "org", timeout_sec=120))
    except Exception as e:  # noqa: BLE001
        return str(e)
    return "no error"


def main():
    import logging
    logging.getLogger("kelvara.core").disabled = True
    for encoding, (make, behaviour, layers, inflated, calls) in BOMBS.items():
        body = make()
        assert len(zlib_to_limit(body, layers)) == inflated
        child = subprocess.Popen(
            [sys.executable, "-c", SERVER.format(tests=str(ROOT / "tests"), behaviour=behaviour, inflated=INFLATED)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=dict(os.environ))
        try:
            url = child.stdout.readline().strip()
            for busy in (False, True):
                with GilSeeker() if busy else open(os.devnull):
                    zlib_t, _ = best(lambda: zlib_to_limit(body, layers), ROUNDS)
                    for name, call in (("blocking chat", blocking), ("async chat", asynchronous)):
                        if name not in calls:
                            continue
                        call_t, text = best(lambda: call(url), ROUNDS)
                        assert f"longer than {LIMIT} bytes" in text, text
                        print(f"{encoding} bomb, {name}{' beside a busy thread' if busy else ''}: "
                              f"limit error in {call_t * 1000:.0f} ms, zlib {zlib_t * 1000:.0f} ms, "
                              f"ratio {call_t / zlib_t:.2f}x")
        finally:
            child.stdin.close()
            child.wait(10)


if __name__ == "__main__":
    main()
