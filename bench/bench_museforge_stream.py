"""Streamed chat answers: 100k event lines from a server in a child process,
read with `list(OpenAIHelper.chat(..., stream=True))` (the native line loop)
and with requests' `iter_lines(chunk_size=65536)` plus the same per-line steps
in Python. Prints both times and their ratio (goal: at least 2x)."""
import json
import os
import subprocess
import sys
from pathlib import Path

import requests
from benchkit import best, size  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "src"), str(ROOT / "tests")]

from kelvaracore.museforge import OpenAIHelper  # noqa: E402
from standins.chat_api import stream_steps  # noqa: E402

LINES = size(100_000, 2_000)
SERVER = f"""
import sys
sys.path.insert(0, {str(ROOT / 'tests')!r})
from standins.chat_api import ChatAPI, event
api = ChatAPI()
body = b"".join(event("tok%d " % i) for i in range({LINES})) + b"data: [DONE]\\n\\n"
api.reply(pieces=[body[i:i + 65536] for i in range(0, len(body), 65536)])
api.start()
print(api.url, flush=True)
sys.stdin.read()
"""


def python_steps(url):
    with requests.post(url, data=json.dumps({"stream": True}), headers={"Content-Type": "application/json"},
                       timeout=60, stream=True) as r:
        return stream_steps(r.iter_lines(chunk_size=65536))[0]


def main():
    import logging
    logging.getLogger("kelvara.core.museforge").disabled = True  # the [DONE] line's record
    child = subprocess.Popen([sys.executable, "-c", SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ))
    try:
        url = child.stdout.readline().strip() + "/v1/chat/completions"
        native_t, native = best(lambda: list(OpenAIHelper.chat([], "m", "k", None, stream=True, api_url=url)), 5)
        python_t, reference = best(lambda: python_steps(url), 5)
        assert native == reference and len(native) == LINES
        print(f"{LINES} stream lines: native {native_t * 1000:.1f} ms, requests iter_lines + Python steps "
              f"{python_t * 1000:.1f} ms, ratio {python_t / native_t:.2f}x")
    finally:
        child.stdin.close()
        child.wait(10)


if __name__ == "__main__":
    main()
