"""Image builds against the build service stand-in: the command sent, the
build log printed while the build runs, the outcome, and the refusals."""
import logging
import threading
import time

import pytest

from kelvaracore import boxkit
from kelvaracore.boxkit import Boxkit, containers
from shared_testkit import WAIT, messages
from standins.build_service import Reply

BUILD_URL = "http://localhost:51001/build"
COMM_ERROR = f"Error communicating with internal build server {BUILD_URL} "
NOT_JSON = "Expecting value: line 1 column 1 (char 0)"
HEAD = " build  --frontend dockerfile.v0  --local context=.  --local dockerfile=.  "
TAIL = "  --progress=plain "


@pytest.fixture(autouse=True)
def short_grace(monkeypatch):
    """The pauses of a build (the tail's 0.1 s polls, the 1 s grace) at most 0.3 s."""
    monkeypatch.setattr(boxkit, "_sleep", lambda s: time.sleep(min(s, 0.3)))


@pytest.fixture
def quick(build_service):
    """A build service that writes no log lines."""
    build_service.log_lines = []
    return build_service


def test_build_and_push(build_service, build_folder, logs, capsys):
    build_service.log_lines.append(b"#5 DONE \xff\n")
    assert containers.build_image("reg.local/x", "1.0", build_args={"A": 3, "B": "two words"}) is True
    assert build_service.build_bodies == [{"build_command": (
        ' build  --frontend dockerfile.v0  --local context=.  --local dockerfile=.   --opt build-arg:A="3"  '
        '--opt build-arg:B="two words"   --output type=image,name=reg.local/x:1.0,push=true    --progress=plain ')}]
    assert build_service.builds == [[
        "build", "--frontend", "dockerfile.v0", "--local", "context=.", "--local", "dockerfile=.",
        "--opt", "build-arg:A=3", "--opt", "build-arg:B=two words",
        "--output", "type=image,name=reg.local/x:1.0,push=true", "--progress=plain"]]
    printed = capsys.readouterr().out.splitlines()
    assert printed == ["#1 [internal] load build definition from Dockerfile", "#1 transferring dockerfile: 32B done",
                       "#2 [1/2] FROM docker.io/library/alpine:3.20", "#3 [2/2] RUN echo caf\u00e9",
                       "#4 exporting to image done", "#5 DONE \ufffd"]
    assert messages(logs) == [f"Streaming logs from {build_folder.log}", ">>>> Starting to build container image >>>>",
                              "<<<< Completed building container image <<<<"]
    assert (Boxkit.building, Boxkit.build_error_msg) == (False, "")
    assert build_folder.log.read_bytes().startswith(b"#1 [internal]")


@pytest.mark.parametrize("kwargs, command", [
    ({}, HEAD + "  --output type=image,name=n:t,push=true  " + TAIL),
    ({"push_image": False, "insecure_registry": True}, HEAD + "  --output type=image,name=n:t,registry.insecure=true  "
     + TAIL),
    ({"name": "reg.local:5000/team/x", "tag": "v1.0_rc-1", "insecure_registry": True,
      "additional_build_params": "--opt platform=linux/amd64"},
     HEAD + "  --output type=image,name=reg.local:5000/team/x:v1.0_rc-1,push=true,registry.insecure=true  "
            "--opt platform=linux/amd64" + TAIL),
    ({"custom_build_command": ""}, HEAD + "  --output type=image,name=n:t,push=true  " + TAIL),
    ({"name": None, "tag": None, "custom_build_command": 'build --opt "x=$y"', "push_image": False,
      "build_args": {"a b": '"'}, "additional_build_params": "--x"}, 'build --opt "x=$y"'),
])
def test_build_commands(quick, logs, kwargs, command):
    kwargs = {"name": "n", "tag": "t", **kwargs}
    assert Boxkit.build_image(**kwargs) is True
    assert quick.build_bodies == [{"build_command": command}]
    custom = [m for m in messages(logs) if m.startswith("Using custom build command: ")]
    assert custom == ([f"Using custom build command: {command}"] if kwargs.get("custom_build_command") else [])


@pytest.mark.parametrize("reply, error", [
    (Reply(400, {"error": "boom"}), "boom"),
    (Reply(400, ""), "Empty response from server"),
    (Reply(500, "oops"), f"Failed to parse JSON from server response. {NOT_JSON}\nServer Response: oops"),
    (Reply(400, {}), "Unknown error"),
    (Reply(400, ["x"]), "'list' object has no attribute 'get'"),
    (Reply(399, {"error": "not read"}), ""),
])
def test_build_outcomes(quick, logs, reply, error):
    quick.script("/build", reply)
    assert Boxkit.build_image("n", "t") is (error == "")
    assert Boxkit.build_error_msg == error
    last = logs[-1]
    if error:
        assert (last.levelno, last.getMessage()) == (logging.ERROR, f"<<<< {error} <<<<")
    communication = [r for r in logs if r.getMessage().startswith(COMM_ERROR)]
    assert [r.getMessage() for r in communication] == ([COMM_ERROR + error] if reply.body == ["x"] else [])
    assert all(r.exc_info for r in communication)


def test_build_without_service(build_folder, logs):
    assert Boxkit.build_image("n", "t") is False
    assert Boxkit.build_error_msg and not Boxkit.building
    failure, = [r for r in logs if r.getMessage().startswith(COMM_ERROR)]
    assert failure.exc_info and failure.getMessage() == COMM_ERROR + Boxkit.build_error_msg


@pytest.mark.parametrize("case, error, message, saved", [
    ("building", SystemError,
     "Already building a container image, please wait until it is completed. You can view the build progress by "
     "checking ~/build/build.log. If the build process is taking too long, or appears stuck, consider restarting "
     "the Worker for a fresh build. Note: Restarting this process (or kernel) would remove the error, but if the "
     "internal build server is still occupied, your new request would end up waiting in the queue. You would still "
     "have to wait for the previous build task to complete.", False),
    ("no dockerfile", FileNotFoundError,
     "Could not locate Dockerfile to build container image. Please create ~/build/Dockerfile and try again.", False),
    ("no name", ValueError, "No image name parameter provided", True),
    ("no tag", ValueError, "No image tag parameter provided", True),
])
def test_refusals(quick, build_folder, monkeypatch, case, error, message, saved):
    monkeypatch.setenv("HOME", "/home/ubuntu")
    build_folder.log.write_text("earlier build\n")
    name, tag = ("n", "t")
    if case == "building":
        monkeypatch.setattr(Boxkit, "building", True)
    elif case == "no dockerfile":
        build_folder.dockerfile.unlink()
    elif case == "no name":
        name = None
    else:
        tag = ""
    with pytest.raises(error) as e:
        Boxkit.build_image(name, tag, registry_credentials=[("reg.io", "u", "t")])
    assert str(e.value) == message
    assert build_folder.docker_conf.exists() is saved
    assert build_folder.log.read_text() == "earlier build\n"
    assert quick.build_bodies == []


def test_refused_without_build_folder(no_build_folder, monkeypatch):
    monkeypatch.setenv("HOME", "/home/ubuntu")
    with pytest.raises(SystemError, match="builder=True param value in the WorkerConfig setting.Error detail: "
                                          "~/build is missing.$"):
        Boxkit.build_image("n", "t")


@pytest.mark.parametrize("kwargs", [
    {"build_args": {"A B": 1}}, {"build_args": {'A"': 1}}, {"build_args": {"A=B": 1}},
    {"build_args": {"A": 'x" --opt y'}}, {"build_args": {"A": "a\\b"}}, {"build_args": {"A": "$HOME"}},
    {"build_args": {"A": "`id`"}}, {"build_args": {"A": "a\nb"}}, {"build_args": {"A": "a\rb"}},
    {"name": "x y"}, {"name": 'x"'}, {"name": "x;y"}, {"tag": "1.0:latest"}, {"tag": "1 0"}, {"tag": "a/b"},
])
def test_unsafe_values_refused(quick, build_folder, kwargs):
    build_folder.log.write_text("earlier build\n")
    kwargs = {"name": "reg.local/x", "tag": "1.0", **kwargs}
    with pytest.raises(ValueError):
        Boxkit.build_image(**kwargs)
    assert quick.build_bodies == []
    assert build_folder.log.read_text() == "earlier build\n"


def test_call_during_build(quick, build_folder):
    quick.script("/build", Reply(200, delay=1.0))
    results = []
    first = threading.Thread(target=lambda: results.append(Boxkit.build_image("n", "t")))
    first.start()
    try:
        assert quick.received["/build"].wait(WAIT)
        with pytest.raises(SystemError, match="^Already building a container image"):
            Boxkit.build_image("n", "t", registry_credentials=[("reg.io", "u", "t")])
        assert not build_folder.docker_conf.exists()
    finally:
        first.join(WAIT)
    assert results == [True]


def test_interrupted_wait_ends_both_threads(quick, monkeypatch):
    """A wait interrupted (Ctrl-C in a notebook) leaves no thread behind once
    the build has ended, and neither thread holds up the end of the process."""
    made, interrupted = [], []

    class InterruptedJoin(threading.Thread):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

        def join(self, timeout=None):
            if self._target is Boxkit._build_container_image and not interrupted:
                interrupted.append(self)
                raise KeyboardInterrupt
            super().join(timeout)

    monkeypatch.setattr(boxkit, "threading", type("threading", (), {"Thread": InterruptedJoin}))
    quick.script("/build", Reply(200, delay=0.5))
    with pytest.raises(KeyboardInterrupt):
        Boxkit.build_image("n", "t")
    assert len(made) == 2 and all(t.daemon for t in made)
    for t in made:
        threading.Thread.join(t, 10)
        assert not t.is_alive()
    assert not Boxkit.building


def test_the_build_service_of_a_run_beside_this_one_is_waited_for(start_py, build_folder):
    # its port is the machine's: a second stand-in binds it once the first
    # stopped, while the run that stopped it goes on
    from standins.build_service import BuildService
    other = start_py("""
        import time
        from standins.build_service import BuildService
        with BuildService("/dev/null"):
            print("up", flush=True)
            time.sleep(1)
        print("stopped", flush=True)
        time.sleep(3600)  # ended with the test
    """)
    assert other.stdout.readline() == "up\n"
    with BuildService(str(build_folder.log)) as mine:
        assert other.stdout.readline() == "stopped\n"
        assert containers.build_image("n", "t") is True
    assert len(mine.build_bodies) == 1


def test_a_second_build_service_while_one_lives_is_refused_at_once(build_service, build_folder):
    # the port's lock is the first one's: waiting for it would wait for ever
    from standins.build_service import BuildService
    with pytest.raises(RuntimeError, match="^this thread holds this machine's build-service-51001 ports already$"):
        BuildService(str(build_folder.log))
    assert containers.build_image("n", "t") is True
    assert len(build_service.build_bodies) == 1
