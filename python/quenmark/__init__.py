"""quenmark: SQL rewriting that makes the database enforce data-flow policies."""

__version__ = "0.1.0"

from . import _lumaret
from ._lumaret import *  # noqa: F401,F403

__all__ = [name for name in dir(_lumaret) if not name.startswith("__")]
