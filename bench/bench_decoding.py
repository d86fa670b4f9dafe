"""Compressed bombs against the body limit: a peer in a child process
answers with a body that inflates just past the 64 MiB limit (gzip, deflate,
and gzip inside gzip); the blocking chat and the asynchronous chat read it to
their limit error. Each is timed against zlib itself inflating the same bytes
to the limit (one decompress call per layer) and the ratio printed, call time
over zlib time (goal: at most 2x). A second reading runs while another thread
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
from standins.hostile import deflate_bomb, gzip_bomb, nested_gzip_bomb  # noqa: E402

LIMIT = 64 * 1024 * 1024
INFLATED = size(LIMIT + 16 * 1024 * 1024, LIMIT + 1024 * 1024)
ROUNDS = size(5, 1)
MESSAGES = [{"role": "user", "content": "hi"}]
# behaviour of the peer: (its body, the zlib wbits of each layer, outermost first)
BOMBS = {
    "gzip": (lambda: gzip_bomb(INFLATED), "gzip_bomb", (31,)),
    "deflate": (lambda: deflate_bomb(INFLATED), "deflate_bomb", (15,)),
    "gzip, gzip": (lambda: nested_gzip_bomb(INFLATED), "nested_gzip", (31, 31)),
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
    """zlib inflating `body` layer by layer, the last layer to the limit."""
    for i, wbits in enumerate(layers):
        d = zlib.decompressobj(wbits)
        body = d.decompress(body, LIMIT + 1) if i == len(layers) - 1 else d.decompress(body)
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
    for encoding, (make, behaviour, layers) in BOMBS.items():
        body = make()
        assert len(zlib_to_limit(body, layers)) == LIMIT + 1
        child = subprocess.Popen(
            [sys.executable, "-c", SERVER.format(tests=str(ROOT / "tests"), behaviour=behaviour, inflated=INFLATED)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=dict(os.environ))
        try:
            url = child.stdout.readline().strip()
            for busy in (False, True):
                with GilSeeker() if busy else open(os.devnull):
                    zlib_t, _ = best(lambda: zlib_to_limit(body, layers), ROUNDS)
                    for name, call in (("blocking chat", blocking), ("async chat", asynchronous)):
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
