"""Sphinx configuration of the KestrineCore documentation (built by scripts/build_docs.sh)."""
from __future__ import annotations

import __future__
import sys
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

# The allocator is documented from this tree, against the installed compiled module.
import kestrine_allocator  # noqa: E402
import kestrine_allocator.cli  # noqa: E402,F401
import kestrine_allocator.constraints  # noqa: E402,F401
import kestrine_allocator.front  # noqa: E402,F401
import kestrine_allocator.report  # noqa: E402,F401
import KestrineCore  # noqa: E402


def _stub_module() -> types.ModuleType:
    """The compiled module as its type stub describes it: named, positional-only parameters
    with NumPy types, and the stub's docstrings. pybind11's own signatures name positional
    arguments arg0, arg1, ... and spell every type in C++'s terms, so the reference is built
    from the stub. The allocator above holds the real module; only the name KestrineCore in
    sys.modules is swapped, for autodoc."""
    path = ROOT / "stubs" / "KestrineCore.pyi"
    code = compile(path.read_text(encoding="utf-8"), str(path), "exec",
                   flags=__future__.annotations.compiler_flag, dont_inherit=True)
    module = types.ModuleType("KestrineCore")
    module.__file__ = str(path)
    exec(code, module.__dict__)  # noqa: S102 - our own stub
    return module


REAL_MODULE = KestrineCore
sys.modules["KestrineCore"] = _stub_module()

project = "KestrineCore"
author = "The KestrineCore developers"
copyright = "2026-2027, the KestrineCore developers"  # noqa: A001
release = kestrine_allocator.__version__
version = release

extensions = [
    "myst_nb",
    "sphinx.ext.autodoc",
    "sphinx.ext.mathjax",
    "sphinxarg.ext",
]

source_suffix = {".md": "myst-nb", ".ipynb": "myst-nb", ".rst": "restructuredtext"}
exclude_patterns = ["_build", "perf/*.md", "objective_front.md", "Thumbs.db", ".DS_Store", "**.ipynb_checkpoints",
                    "jupyter_execute"]
root_doc = "index"
nitpicky = True
# Option names and ranges in help texts and docstrings keep their hyphens (--free, 4600-4650).
smartquotes = False

myst_enable_extensions = ["colon_fence", "deflist", "dollarmath", "fieldlist"]
myst_heading_anchors = 4

# The tutorial runs every time the site is built; a cell that raises fails the build.
nb_execution_mode = "force"
nb_execution_timeout = 120
nb_execution_raise_on_error = True
nb_execution_show_tb = True
nb_merge_streams = True

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_typehints_format = "short"
autodoc_preserve_defaults = True
autodoc_default_options = {"members": True, "undoc-members": True}
python_use_unqualified_type_names = True
add_module_names = False

# Offline: no intersphinx. Names from Python, NumPy and the other libraries the signatures
# mention are not cross-referenced; everything of this project must be.
_EXTERNAL = (r"(typing|collections\.abc|os|pathlib|threading|types|datetime|numpy|np|npt|"
             r"numpy\.typing|matplotlib|bokeh|dask|distributed|argparse|concurrent|io|"
             r"pandas|tqdm|enum|dataclasses)(\..*)?")
nitpick_ignore_regex = [
    (r"py:.*", _EXTERNAL),
    (r"py:.*", r"(int|float|str|bytes|bytearray|bool|object|list|dict|tuple|set|frozenset|"
               r"type|None|Any|Callable|Iterable|Iterator|Mapping|Sequence|Path|PathLike|"
               r"SupportsIndex|NoReturn|ArrayLike|NDArray|float64|Figure|Event|Generator|"
               r"Literal|Self|TextIO|T|ValueError|TypeError|RuntimeError|Exception|"
               r"KeyboardInterrupt|ModuleType|datetime|Axes|SubplotSpec|LayoutDOM)"),
    # Sphinx splits a stringified attribute type with an ellipsis (tuple[Band, ...]) at its
    # commas; the pieces are no names.
    (r"py:class", r"(dict|tuple|list)\[.*"),
]

html_theme = "furo"
html_title = f"KestrineCore {release}"
html_static_path = ["_static"]
html_css_files = ["kestrine.css"]
html_last_updated_fmt = None
html_copy_source = False
html_show_sourcelink = False
html_theme_options = {"navigation_with_keys": True}


def _escape_bars(app, what, name, obj, options, lines):  # noqa: ANN001
    """Docstrings write absolute values as |x|, which reST reads as a substitution."""
    for i, line in enumerate(lines):
        if "|" in line and not line.lstrip().startswith(("+", "|")):
            lines[i] = line.replace("|", r"\|")


def _resolve_aliases(app, env, node, contnode):  # noqa: ANN001, ANN201
    """The allocator's annotations name the module as K (import KestrineCore as K); names of
    its modules that are not exported (kestrine_allocator.model.ModelParams, ...) are its
    internals and have no entry."""
    target = node.get("reftarget", "")
    if node.get("refdomain") != "py":
        return None
    if target.startswith("K."):
        domain = env.get_domain("py")
        node["reftarget"] = "KestrineCore." + target[2:]
        return domain.resolve_xref(env, node["refdoc"], app.builder, node["reftype"],
                                   node["reftarget"], node, contnode)
    parts = target.split(".")
    if (len(parts) == 3 and parts[0] == "kestrine_allocator"
            and parts[2] not in kestrine_allocator.__all__):
        return contnode
    return None


def setup(app):  # noqa: ANN001, ANN201
    app.connect("autodoc-process-docstring", _escape_bars)
    app.connect("missing-reference", _resolve_aliases)
    return {"parallel_read_safe": True}
