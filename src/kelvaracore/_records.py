"""The base of the package's record classes (pydantic models)."""

from pydantic import BaseModel as _BaseModel, ConfigDict as _ConfigDict


class _SignatureOfBuiltClass:
    """A record class's `__signature__` before its build: reading it through
    the class builds the class, which sets pydantic's own signature (its
    fields as keyword parameters) in the class, and gives that; so
    `inspect.signature` and `help()` show what a model built at its
    definition shows, never `(**data)`. A class whose build fails (a name
    its fields need is not defined yet) gives None: the signature of its
    `__init__`. Instances have none (an instance's signature is its
    `__call__`'s), as with pydantic's."""

    def __get__(self, instance, owner):
        # Held by each class not built yet (Record.__pydantic_init_subclass__).
        if instance is not None:
            raise AttributeError(f"'__signature__' attribute of {owner.__name__!r} is class-only")
        if not owner.__pydantic_complete__:
            owner.model_rebuild(raise_errors=False)
        own = owner.__dict__.get("__signature__")
        return None if own is None or own is self else getattr(owner, "__signature__")


class Record(_BaseModel):
    """A pydantic model whose validators are built on first use, inside a
    native call of the package's: the first use may come in any thread (a
    daemon thread of the caller's, one that never ran the package's native
    code), and the build runs the validator library's compiled frames, which
    catch every unwinding. Inside a native call, the interpreter's exit stops
    such a thread where it stands instead of unwinding those frames (which
    would end the process).

    What a model built at its definition gives, a record gives before its
    build too: its signature (above), and a JSON schema wherever it appears
    (its own, a TypeAdapter's, a user's model holding it), whose field
    defaults may be records of classes not built yet."""
    model_config = _ConfigDict(defer_build=True)

    __signature__ = _SignatureOfBuiltClass()

    @classmethod
    def __pydantic_init_subclass__(cls, **kwargs):
        super().__pydantic_init_subclass__(**kwargs)
        # Each class not built yet holds its own: a class's build puts
        # pydantic's signature in its place, which its subclasses must not
        # inherit.
        if not cls.__pydantic_complete__:
            cls.__signature__ = _SignatureOfBuiltClass()

    @classmethod
    def model_rebuild(cls, *, force=False, raise_errors=True, _parent_namespace_depth=2, _types_namespace=None):
        from kelvaracore.baseglyphs import _inside_native_call

        # One frame more (this one) between the caller and the build.
        return _inside_native_call(super().model_rebuild, force=force, raise_errors=raise_errors,
                                   _parent_namespace_depth=_parent_namespace_depth + 1,
                                   _types_namespace=_types_namespace)

    @classmethod
    def __get_pydantic_json_schema__(cls, core_schema, handler):
        # A field's default is written into the schema by its class's
        # serializer, which a record class gets at its build: a default made
        # with model_construct() of a class not built yet has none, and
        # pydantic would fail on it. Those classes are built first.
        for field in cls.model_fields.values():
            default = field.default
            if isinstance(default, _BaseModel) and not type(default).__pydantic_complete__:
                type(default).model_rebuild(raise_errors=False)
        return handler(core_schema)
