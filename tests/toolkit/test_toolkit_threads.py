"""Daemon threads inside native calls when the interpreter exits."""


def test_daemon_threads_in_native_calls_do_not_abort_the_exit(run_py):
    # At exit the interpreter ends daemon threads that wake up wanting the
    # GIL; such a thread stops in the native function instead of unwinding it.
    code = """
        import threading, time
        from kelvaracore import _kvrtest

        def work():
            while True:
                _kvrtest.vcall(time.sleep, (0.01,), ())

        for _ in range(4):
            threading.Thread(target=work, daemon=True).start()
        time.sleep(0.2)
    """
    for _ in range(3):
        out = run_py(code)
        assert out.returncode == 0 and "FATAL" not in out.stderr, out.stderr
