"""The base of the package's record classes (pydantic models)."""

from pydantic import BaseModel as _BaseModel, ConfigDict as _ConfigDict


class Record(_BaseModel):
    """A pydantic model whose validators are built on first use, inside a
    native call of the package's: the first use may come in any thread (a
    daemon thread of the caller's, one that never ran the package's native
    code), and the build runs the validator library's compiled frames, which
    catch every unwinding. Inside a native call, the interpreter's exit stops
    such a thread where it stands instead of unwinding those frames (which
    would end the process)."""
    model_config = _ConfigDict(defer_build=True)

    @classmethod
    def model_rebuild(cls, *, force=False, raise_errors=True, _parent_namespace_depth=2, _types_namespace=None):
        from kelvaracore.baseglyphs import _inside_native_call

        # One frame more (this one) between the caller and the build.
        return _inside_native_call(super().model_rebuild, force=force, raise_errors=raise_errors,
                                   _parent_namespace_depth=_parent_namespace_depth + 1,
                                   _types_namespace=_types_namespace)
