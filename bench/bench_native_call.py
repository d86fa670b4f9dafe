"""Call overhead of the native function type against plain Python functions
of the same signature: positional, keyword and bound-method calls."""
import timeit

from benchkit import size

from kelvaracore import _kvrtest as t


def f(a):
    return a


class P:
    def __init__(self, x, y=0, *, label="p"):
        self.x = x
        self.y = y
        self.label = label

    def name(self):
        return "point"


def bench(label, native, python, number=1_000_000):
    # Alternating runs, best of each: a busy machine slows both sides alike.
    n = p = float("inf")
    number = size(number, 1_000)
    for _ in range(size(7, 1)):
        n = min(n, timeit.timeit(native, number=number))
        p = min(p, timeit.timeit(python, number=number))
    print(f"{label:<28} native {n / number * 1e9:7.1f} ns  python {p / number * 1e9:7.1f} ns  ratio {n / p:5.2f}")


def main():
    nf, pf = t.f, f
    bench("positional f(1)", lambda: nf(1), lambda: pf(1))
    bench("keyword f(a=1)", lambda: nf(a=1), lambda: pf(a=1))
    np_, pp = t.Point(1), P(1)
    bench("bound method obj.name()", lambda: np_.name(), lambda: pp.name())
    NP, PP = t.Point, P
    bench("constructor P(1, 2, label=)", lambda: NP(1, 2, label="a"), lambda: PP(1, 2, label="a"),
          number=300_000)


if __name__ == "__main__":
    main()
