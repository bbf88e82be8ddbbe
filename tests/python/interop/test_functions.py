"""Declared signatures, argument rules and the function object of the toolkit."""
import abc
import decimal
import fractions
import inspect
import typing

import pytest

probe = pytest.importorskip("interop_probe")


def py_echo(a, b=2, *args, c, d=None, **kw):
    """Same parameters as probe.echo, to compare the interpreter's own messages."""


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((1,), {}),
        ((1,), {"c": 1, "zz": 2, "a": 3}),
        ((1, 2, 3), {"b": 4, "c": 5}),
        ((), {"c": 1}),
    ],
)
def test_binding_errors_are_the_interpreters_own(args, kwargs):
    with pytest.raises(TypeError) as ours:
        probe.echo(*args, **kwargs)
    with pytest.raises(TypeError) as theirs:
        py_echo(*args, **kwargs)
    assert str(ours.value) == str(theirs.value).replace("py_echo", "echo")


def test_binding_fills_defaults_varargs_and_kwargs():
    assert probe.echo(1, c=3) == {0: 1, 1: 2, 2: (), 3: 3, 4: None, 5: {}}
    assert probe.echo(1, 2, 7, 8, c=3, d=4, e=5) == {0: 1, 1: 2, 2: (7, 8), 3: 3, 4: 4, 5: {"e": 5}}
    assert probe.pos_only(1, b=2) == {0: 1, 1: 2}
    with pytest.raises(TypeError, match="positional-only"):
        probe.pos_only(a=1, b=2)


GOOD = dict(s="x", d={}, l=[], i=1, f=1.0, b=True, o=None)


@pytest.mark.parametrize(
    "name, value, expected, got",
    [
        ("s", b"x", "str", "bytes"),
        ("s", None, "str", "NoneType"),
        ("d", [], "dict", "list"),
        ("d", type("D", (dict,), {})(), "dict", "D"),
        ("l", (), "list", "tuple"),
        ("l", type("L", (list,), {})(), "list", "L"),
        ("i", "3", "int", "str"),
        ("i", 1j, "int", "complex"),
        ("f", "1.5", "float", "str"),
        ("o", 5, "str", "int"),
    ],
)
def test_type_rules_refuse_with_exact_message(name, value, expected, got):
    kwargs = dict(GOOD, **{name: value})
    with pytest.raises(TypeError) as err:
        probe.typed(**kwargs)
    assert str(err.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def test_type_note_is_added_to_the_error():
    class S(str):
        pass

    with pytest.raises(TypeError) as err:
        probe.typed(**dict(GOOD, s=S("x")))
    assert err.value.__notes__ == ["plain text is required here"]


@pytest.mark.parametrize(
    "i, f, b, want_i, want_f, want_b",
    [
        (3.9, 2, 0, 3, 2.0, False),
        (-3.9, True, "x", -3, 1.0, True),
        (True, fractions.Fraction(1, 4), [], 1, 0.25, False),
        (decimal.Decimal("7.7"), 5.5, [0], 7, 5.5, True),
    ],
)
def test_numbers_are_converted_and_booleans_taken_by_truth(i, f, b, want_i, want_f, want_b):
    out = probe.typed(**dict(GOOD, i=i, f=f, b=b))
    assert (out[3], out[4], out[5]) == (want_i, want_f, want_b)
    assert type(out[3]) is int and type(out[4]) is float and type(out[5]) is bool


def test_none_only_where_declared():
    assert probe.typed(**GOOD)[6] is None  # Optional[str]
    assert probe.typed(**dict(GOOD, n=None))[7] is None  # default None admits None
    assert probe.int_math(2.9, 3) == (4, 1.5)


def test_declared_result_is_checked():
    assert probe.returns_str("ok") == "ok"
    with pytest.raises(TypeError, match=r"^Expected str, got int$"):
        probe.returns_str(1)
    assert probe.returns_opt_dict(None) is None
    with pytest.raises(TypeError, match=r"^Expected dict, got list$"):
        probe.returns_opt_dict([])


def test_function_object_introspection():
    fn = probe.echo
    assert fn.__name__ == "echo" and fn.__qualname__ == "echo"
    assert fn.__module__ == "interop_probe"
    assert fn.__doc__ == "Echoes its bound arguments."
    assert str(inspect.signature(fn)) == "(a, b=2, *args, c, d=None, **kw)"
    sig = inspect.signature(probe.typed)
    assert sig.parameters["o"].annotation == typing.Optional[str]
    assert typing.get_type_hints(probe.typed)["d"] is dict
    for attr in ("__name__", "__doc__", "__module__", "__qualname__"):
        setattr(fn, attr, "changed")
        assert getattr(fn, attr) == "changed"
    fn.__qualname__ = "echo"
    fn.custom = 1
    assert fn.custom == 1
    assert probe.abstract_fn.__isabstractmethod__ is True
    assert repr(probe.echo).startswith("<function echo at ")


def test_renamed_function_reports_its_new_qualname():
    probe.pos_only.__qualname__ = "Renamed.pos_only"
    try:
        with pytest.raises(TypeError, match=r"^Renamed\.pos_only\(\) missing"):
            probe.pos_only()
    finally:
        probe.pos_only.__qualname__ = "pos_only"


def test_binds_like_a_function():
    class Holder:
        method = probe.echo

    h = Holder()
    bound = h.method
    assert bound.__self__ is h and bound.__func__ is probe.echo
    assert bound(c=1)[0] is h
    assert Holder.method is probe.echo
    assert str(inspect.signature(bound)) == "(b=2, *args, c, d=None, **kw)"


def test_abc_built_in_cpp_is_subclassed_from_python():
    assert isinstance(probe.Shape, abc.ABCMeta)
    with pytest.raises(TypeError, match="abstract"):
        probe.Shape()

    class Square(probe.Shape):
        def __init__(self, side):
            self.side = side

        def area(self):
            return float(self.side**2)

    sq = Square(3)
    assert sq.describe() == "Square with area 9.0"
    assert probe.Shape.__doc__ == "An abstract shape."
    assert probe.Shape.describe.__qualname__ == "Shape.describe"
    assert probe.Shape.__module__ == "interop_probe"


def test_singleton_identity_survives_failing_init():
    R = probe.Registry
    R._instance = None
    R._initialized = False
    R.fail_next_init = True
    with pytest.raises(RuntimeError, match="init failed"):
        R("first")
    a = R("second")
    b = R("third")
    assert a is b is R.get_instance() is R._instance
    assert a.name == "second" and a.upper_name == "SECOND"
    assert a.bump() == 1 and b.bump() == 2
    assert isinstance(a.counter, probe.Counter) and a.counter.n == 2
    assert R.version() == "1"
    R._instance = None
    R._initialized = False
    assert R("fresh") is not a


def test_python_subclass_of_cpp_class_has_dict_and_overrides():
    class Sub(probe.Registry):
        _instance = None
        _initialized = False

        def bump(self):
            return -1

    s = Sub()
    s.extra = "x"
    assert s.bump() == -1 and s.name == "default" and s.extra == "x"
    assert vars(s)["extra"] == "x"


def test_pydantic_model_with_cpp_methods():
    p = probe.Point(x=2, y=5)
    assert p.norm1() == 7 and p._private_helper() == "private"
    assert set(probe.Point.model_fields) == {"x", "y"}
    assert probe.Point.model_fields["y"].description == "the y coordinate"
    assert probe.Point(x=1).y == 0
    with pytest.raises(Exception, match="validation error"):
        probe.Point(x="not a number")
