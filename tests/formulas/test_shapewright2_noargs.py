"""Formulas without parameters refuse arguments in the interpreter's wording
for argument-less callables."""
import pytest

from kelvaracore.shapewright2 import ShapewrightC2 as S

NO_ARGS = ["kvr_pi", "kvr_rand", "kvr_create_indices", "kvr_na", "kvr_true", "kvr_false", "kvr_now", "kvr_today"]


@pytest.mark.parametrize("name", NO_ARGS)
def test_no_argument_forms(name):
    fn = getattr(S, name)
    with pytest.raises(TypeError) as info:
        fn(1, 2)
    assert str(info.value) == f"{name}() takes no arguments (2 given)"
    with pytest.raises(TypeError) as info:
        fn(x=1)
    assert str(info.value) == f"{name}() takes no keyword arguments"
    fn()
