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
