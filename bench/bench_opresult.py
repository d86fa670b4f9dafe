"""Building and serialising an operation result: the native OPResult against a
plain-Python class with the same behaviour (construct, to_json, from_json)."""
import json
import sys
import timeit
import traceback

from benchkit import size
from kelvaracore.baseglyphs import OPResult, OPResultErrorCode


class PyOPResult:
    def __init__(self, unknown=None, success=None, warning=None, error=None, still_working=None, status=None,
                 msg=None, details=None, exc_info=None, exc_msg_in_details_only=False, error_code=None,
                 process_uuid=None, user_error=False):
        self.process_uuid = process_uuid
        self.user_error = user_error
        if status:
            assert status in ("success", "warning", "error", "still_working", "unknown")
            self.status = status
        else:
            if exc_info:
                error = True
                t, v, _ = sys.exc_info()
                if t:
                    what = f"{t.__name__} occurred: {v}"
                    if not (exc_msg_in_details_only and msg):
                        msg = (f"{msg}\n\n" if msg else "") + what
                    details = (f"{details}\n\n" if details else "") + f"{what}\n\n{traceback.format_exc()}"
                else:
                    print("WARNING: OPResult is requested to read exception info via exc_info=True, "
                          "but there is no exception found.")
            if unknown or not (success or warning or error or still_working):
                self.status = "unknown"
            if success:
                self.status = "success"
                assert not (warning or error or still_working)
            elif success is not None and warning is None and error is None and still_working is None:
                error = True
            if warning:
                self.status = "warning"
                assert not (success or error or still_working)
            if error:
                self.status = "error"
                assert not (success or warning or still_working)
            if still_working:
                self.status = "still_working"
                assert not (success or warning or error)
        self.msg = msg
        self.details = details
        self.error_code = error_code

    def to_json(self) -> str:
        return json.dumps(self.__dict__)

    @staticmethod
    def from_json(json_str: str):
        return PyOPResult(**json.loads(json_str))

    @property
    def success(self) -> bool:
        return self.status == "success"


def bench(label, native, python, number):
    number = size(number, 1_000)
    n = min(timeit.repeat(native, number=number, repeat=size(5, 1)))
    p = min(timeit.repeat(python, number=number, repeat=size(5, 1)))
    print(f"{label:<34} native {n / number * 1e9:8.1f} ns  python {p / number * 1e9:8.1f} ns  ratio {n / p:5.2f}")


def main():
    code = OPResultErrorCode.UNAUTHORIZED_OPERATION
    bench("construct success=True, msg", lambda: OPResult(success=True, msg="done"),
          lambda: PyOPResult(success=True, msg="done"), 300_000)
    bench("construct error + code + uuid",
          lambda: OPResult(error=True, msg="m", details="d", error_code=code, process_uuid="p"),
          lambda: PyOPResult(error=True, msg="m", details="d", error_code=code, process_uuid="p"), 300_000)
    n, p = OPResult(error=True, msg="m", details="d", error_code=code), \
        PyOPResult(error=True, msg="m", details="d", error_code=code)
    bench("to_json", n.to_json, p.to_json, 100_000)
    text = n.to_json()
    bench("from_json", lambda: OPResult.from_json(text), lambda: PyOPResult.from_json(text), 100_000)
    bench("read .success", lambda: n.success, lambda: p.success, 1_000_000)
    bench("construct + to_json + from_json",
          lambda: OPResult.from_json(OPResult(success=True, msg="ok").to_json()),
          lambda: PyOPResult.from_json(PyOPResult(success=True, msg="ok").to_json()), 100_000)


if __name__ == "__main__":
    main()
