"""Every public module, class, function, method and property of the package
says what it does: help() shows more than a signature. The stub installed
beside the module names the public API."""
import importlib
import inspect
import json
import os
import types

import pytest

from conftest import python_env, run_python

import korvane  # noqa: E402

MODULES = ["korvane"] + ["korvane." + n for n in (
    "config", "grpc_client", "auth", "webrtc_streamer", "session", "cli", "capture", "serve_runtime",
    "ports", "cameras", "robots")]


def _doc(obj):
    """The docstring without the signature lines that pybind11 puts first."""
    if isinstance(obj, property):
        return (obj.__doc__ or "").strip()
    name = getattr(obj, "__name__", "")
    lines = (getattr(obj, "__doc__", None) or "").strip().splitlines()
    return "\n".join(line for line in lines
                     if line.strip() and not line.startswith(name + "(")
                     and line != "Overloaded function.").strip()


def _public(module):
    for name, value in vars(module).items():
        if name.startswith("_") or isinstance(value, types.ModuleType) or not callable(value):
            continue
        if not str(getattr(value, "__module__", "") or "").startswith("korvane"):
            continue
        yield name, value


def _missing(module_names):
    missing = []
    for module_name in module_names:
        module = importlib.import_module(module_name)
        if not _doc(module):
            missing.append(module_name)
        for name, value in _public(module):
            if not _doc(value):
                missing.append(module_name + "." + name)
            if isinstance(value, type):
                for attr, member in vars(value).items():
                    if attr.startswith("_") or not (callable(member) or isinstance(member, property)):
                        continue
                    if not _doc(member):
                        missing.append(module_name + "." + name + "." + attr)
    return missing


def test_public_names_have_docstrings():
    # In a fresh interpreter with the robot library stand-in, so that every
    # module loads.
    code = "\n".join([
        "import importlib, json, types",
        inspect.getsource(_doc), inspect.getsource(_public), inspect.getsource(_missing),
        "print(json.dumps(_missing(%r)))" % MODULES,
    ])
    out = run_python(code, env=python_env(sim=True)).stdout
    assert json.loads(out.strip().splitlines()[-1]) == []


@pytest.mark.portable
def test_stub_beside_the_module_names_the_exports():
    stub = os.path.join(os.path.dirname(korvane.__file__), "korvane.pyi")
    with open(stub, encoding="utf-8") as f:
        text = f.read()
    compile(text, stub, "exec")
    for name in korvane.__all__:
        assert any(form % name in text for form in ("class %s", "def %s(", "\n%s: ")), name


def _lines(text):
    return [line.rstrip() for line in inspect.cleandoc(text or "").splitlines() if line.strip()]


def _stub_entries():
    """Each name the stub documents: its docstring, and for functions the parameters and whether
    the return annotation says something is returned."""
    import ast
    stub = os.path.join(os.path.dirname(korvane.__file__), "korvane.pyi")
    with open(stub, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    entries = {}

    def add(prefix, body):
        for i, node in enumerate(body):
            if isinstance(node, ast.FunctionDef):
                params = [a.arg for a in node.args.args + node.args.kwonlyargs if a.arg != "self"]
                returns = not (isinstance(node.returns, ast.Constant) and node.returns.value is None)
                is_property = any(getattr(d, "id", None) == "property" for d in node.decorator_list)
                entries[prefix + node.name] = (ast.get_docstring(node), params, returns and not is_property
                                               and node.name != "__init__")
            elif isinstance(node, ast.ClassDef):
                entries[node.name] = (ast.get_docstring(node), [], False)
                add(node.name + ".", node.body)
            elif isinstance(node, ast.AnnAssign) and i + 1 < len(body) and isinstance(body[i + 1], ast.Expr):
                entries[prefix + node.target.id] = (inspect.cleandoc(body[i + 1].value.value), [], False)

    add("", tree.body)
    return entries


@pytest.mark.portable
def test_stub_carries_the_docstrings_of_the_exports():
    # The stub tells editors what help() tells: the same text, for each export and each public
    # member of the exported classes.
    entries = _stub_entries()
    checked = []
    for name in korvane.__all__:
        obj = getattr(korvane, name)
        members = [(name, obj)]
        if isinstance(obj, type):
            members += [(name + "." + attr, member) for attr, member in vars(obj).items()
                        if (attr == "__init__" or not attr.startswith("_"))
                        and (callable(member) or isinstance(member, property))]
        for key, member in members:
            assert key in entries, key
            runtime = member.__doc__ if isinstance(member, types.ModuleType) else _doc(member)
            assert _lines(entries[key][0]) == _lines(runtime), key
            checked.append(key)
    assert {"config", "OrvexGrpcClient.close", "authenticate_with_browser"} <= set(checked)


@pytest.mark.portable
def test_export_docstrings_name_arguments_and_results():
    # Google style: an "Args:" entry for every parameter, and a "Returns:" section wherever
    # something is returned.
    for key, (doc, params, returns) in _stub_entries().items():
        last = key.rsplit(".", 1)[-1]
        if last.startswith("_") and last != "__init__":
            continue
        lines = _lines(doc)
        if params:
            assert "Args:" in lines, key
            args = lines[lines.index("Args:") + 1:]
            for param in params:
                assert any(line.strip().startswith(param + ":") for line in args), (key, param)
        if returns:
            assert "Returns:" in lines, key
