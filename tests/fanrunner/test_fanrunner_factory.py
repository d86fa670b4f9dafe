"""The adaptor factory: the class of each built-in job type holding the very
configuration, the unwrapped error of an unknown type, and custom adaptor
classes loaded afresh from the job folder, each failure wrapped twice with
its causes kept."""
import pytest

from kelvaracore.api_base import FanrunnerType

FACTORY_PREFIX = "Could not instantiate distributed job adaptor class. "
LOADER_PREFIX = "Could not load distributed job custom adaptor module. "

ADAPTOR_FILE = """
from kelvaracore.fanrunner import PythonAdaptor
import builtins
builtins.kvr_custom_loads = getattr(builtins, "kvr_custom_loads", 0) + 1
class MyAdaptor(PythonAdaptor):
    pass
NOT_A_CLASS = 3
class Stranger:
    pass
"""


@pytest.mark.parametrize("job_type, cls", [
    ("python", "PythonAdaptor"), ("dask", "DaskAdaptor"), ("ray", "RayAdaptor"), ("spark", "SparkAdaptor"),
    ("torch", "DistributedTorchAdaptor"), ("deepspeed", "DeepSpeedAdaptor"), ("fairscale", "FairScaleAdaptor"),
    ("horovod", "HorovodAdaptor")])
def test_built_in_types(fr, identity, make_conf, log, job_type, cls):
    conf = make_conf(job_type=FanrunnerType(job_type))
    a = fr.FanrunnerHelper.job_adaptor_factory(conf)
    assert type(a) is getattr(fr, cls) and a.fanrunner_conf is conf
    assert "Loading distributed job adaptor." in [r.getMessage() for r in log]


def test_unknown_type_is_not_wrapped(fr, identity, make_conf):
    with pytest.raises(NotImplementedError) as e:
        fr.FanrunnerHelper.job_adaptor_factory(make_conf(job_type=None))
    assert str(e.value) == "Distributed job adaptor for type None is not implemented yet."
    assert e.value.__cause__ is None


def test_a_failing_constructor_is_wrapped(fr, identity, make_conf):
    identity(job_id=None)
    with pytest.raises(ModuleNotFoundError) as e:
        fr.FanrunnerHelper.job_adaptor_factory(make_conf(job_type=FanrunnerType.torch))
    assert str(e.value) == FACTORY_PREFIX + str(e.value.__cause__)
    assert e.value.__cause__ is not None


@pytest.fixture
def custom(fr, identity, make_conf, job_dir):
    """custom(reference, files={name: text}): the factory's adaptor (or the
    ModuleNotFoundError it raised) for a custom job in `job_dir`."""
    def make(reference, files=None):
        for name, text in (files if files is not None else {"my_adaptor.py": ADAPTOR_FILE}).items():
            (job_dir / name).write_text(text)
        conf = make_conf(job_type=FanrunnerType.custom, custom_adaptor=reference)
        try:
            return fr.FanrunnerHelper.job_adaptor_factory(conf)
        except ModuleNotFoundError as e:
            return e
    return make


def test_custom_adaptor_loads_afresh_each_time(custom, fr, log):
    import builtins
    first, second = custom("my_adaptor.MyAdaptor"), custom("my_adaptor.MyAdaptor")
    assert isinstance(first, fr.PythonAdaptor) and type(first).__name__ == "MyAdaptor"
    assert type(first) is not type(second)
    assert builtins.__dict__.pop("kvr_custom_loads") == 2
    import sys
    assert "my_adaptor" not in sys.modules
    assert f"Loaded distributed job custom adaptor: {type(second)}" in [r.getMessage() for r in log]


def test_dots_belong_to_the_file_name(custom):
    assert type(custom("pkg.mod.MyAdaptor", {"pkg.mod.py": ADAPTOR_FILE})).__name__ == "MyAdaptor"


NO_ADAPTOR = ('Distributed job "job_type": "custom" requires a custom job adaptor in job config. Please provide '
              'using the following format "custom_adaptor": "my_adaptor_python_file.MyAdaptor". If you need to run '
              'custom python code, simply use "job_type": "distributed_python".')


@pytest.mark.parametrize("reference, files, kind, message", [
    (None, {}, ValueError, NO_ADAPTOR),
    ("", {}, ValueError, NO_ADAPTOR),
    ("my_adaptor", None, ValueError, "Custom adaptor: my_adaptor must use py_file_name.ClassName format"),
    # a file outside the job folder is refused before anything is looked up
    ("../my_adaptor.MyAdaptor", None, ValueError,
     "Custom adaptor: ../my_adaptor.MyAdaptor must use py_file_name.ClassName format"),
    ("/tmp/my_adaptor.MyAdaptor", None, ValueError,
     "Custom adaptor: /tmp/my_adaptor.MyAdaptor must use py_file_name.ClassName format"),
    ("sub/my_adaptor.MyAdaptor", None, ValueError,
     "Custom adaptor: sub/my_adaptor.MyAdaptor must use py_file_name.ClassName format"),
    ("other.MyAdaptor", None, FileNotFoundError, "Distributed job custom adaptor file '{dir}/other.py' not found."),
    ("my_adaptor.Missing", None, AttributeError, "Class 'Missing' not found in '{dir}/my_adaptor.py'."),
    ("my_adaptor.", None, AttributeError, "Class '' not found in '{dir}/my_adaptor.py'."),
    ("my_adaptor.NOT_A_CLASS", None, TypeError, "'NOT_A_CLASS' is not a class."),
    ("my_adaptor.Stranger", None, TypeError,
     "'Stranger' is not a subclass of <class 'kelvaracore.fanrunner.FanrunnerAdaptor'>."),
    ("broken.X", {"broken.py": "raise KeyError('boom')"}, KeyError, "'boom'"),
])
def test_custom_adaptor_failures_are_wrapped_twice(custom, job_dir, reference, files, kind, message):
    e = custom(reference, files)
    assert isinstance(e, ModuleNotFoundError)
    inner = e.__cause__.__cause__
    assert type(e.__cause__) is SystemError and type(inner) is kind
    assert str(inner) == message.format(dir=job_dir)
    assert str(e) == FACTORY_PREFIX + LOADER_PREFIX + message.format(dir=job_dir)


def test_outside_file_is_never_run(custom, tmp_path):
    (tmp_path / "evil.py").write_text("open(__file__ + '.ran', 'w').close()\nclass X: pass\n")
    assert isinstance(custom("../evil.X", {}), ModuleNotFoundError)
    assert not (tmp_path / "evil.py.ran").exists()


def test_custom_constructor_failure_is_wrapped_once(custom):
    e = custom("my_adaptor.Bad", {"my_adaptor.py": ADAPTOR_FILE + "class Bad(MyAdaptor):\n"
                                                   "    def __init__(self, **kw):\n        raise OSError('no')\n"})
    assert str(e) == FACTORY_PREFIX + "no" and type(e.__cause__) is OSError


def test_leading_tilde_is_not_expanded(fr, identity, make_conf):
    e = pytest.raises(ModuleNotFoundError, fr.FanrunnerHelper.job_adaptor_factory,
                      make_conf(job_type=FanrunnerType.custom, custom_adaptor="a.B", job_dir="~/jobs")).value
    assert str(e.__cause__.__cause__) == "Distributed job custom adaptor file '~/jobs/a.py' not found."
