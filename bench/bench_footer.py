"""Finding the footer of a message: APIFooter.locate against rfind + json.loads
in Python, on a 1 kB body, a 100 MB bytes body and a 10 M-character text.
The native reader's time should not grow with the body."""
import json
import timeit

from kelvaracore.wirepact import APIFooter
from benchkit import size  # noqa: E402

FOOTER = {
    APIFooter.OP_RESULT: "success",
    APIFooter.CUSTOM_RESPONSE_DICT: {APIFooter.DF_META: {APIFooter.DF_DTYPE: {f"col{i}": "float64" for i in range(20)},
                                                         APIFooter.DF_WORKER_ROWS: 1000}},
}


def py_locate(message):
    sep = "<)(>" if isinstance(message, str) else b"<)(>"
    if not message.endswith(sep):
        return None, None
    start = message.rfind(sep, 0, len(message) - 4)
    if start < 0:
        raise SystemError("no opening tag")
    return json.loads(message[start + 4:-4]), start


def failing(fn):
    def run(msg):
        try:
            fn(msg)
        except SystemError:
            pass
    return run


def timed(fn, msg, number):
    number = size(number, 1)
    return min(timeit.repeat(lambda: fn(msg), number=number, repeat=size(5, 1))) / number


def bench(label, msg, number=20_000):
    assert APIFooter.locate(msg) == py_locate(msg)
    n = timed(APIFooter.locate, msg, number)
    p = timed(py_locate, msg, number)
    print(f"{label:<34} native {n * 1e6:8.2f} us  python {p * 1e6:8.2f} us  ratio {n / p:5.2f}")
    return n


# The large bodies (100 MB of bytes, 10 M characters of text).
BIG = size(100_000_000, 1_000_000)


def main():
    block = APIFooter.generate(FOOTER)
    small = bench("1 kB bytes body", b"x" * 1000 + block.encode())
    big = bench(f"{BIG // 1_000_000} MB bytes body", b"x" * BIG + block.encode())
    bench(f"{BIG / 1e7:g} M-char text body (UCS-2)", "\u20ac" * (BIG // 10) + block)
    bench(f"{BIG / 1e7:g} M-char text body (ASCII)", "y" * (BIG // 10) + block)
    print(f"{f'native {BIG // 1_000_000} MB / 1 kB':<34} ratio {big / small:5.2f}")
    # A malformed message (closing separator only): the native reader gives
    # up after its bounded window, a plain rfind searches the whole body.
    bad = b"x" * BIG + b"{}<)(>"
    n = timed(failing(APIFooter.locate), bad, 200)
    p = timed(failing(py_locate), bad, 5)
    print(f"{f'{BIG // 1_000_000} MB, no opening separator':<34} native {n * 1e6:8.2f} us  python {p * 1e6:8.2f} us  ratio {n / p:5.2f}")


if __name__ == "__main__":
    main()
