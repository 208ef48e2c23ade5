"""quenmark: SQL rewriting that makes the database enforce data-flow policies."""

from . import _lumaret
from ._lumaret import *  # noqa: F401,F403

__all__ = [name for name in dir(_lumaret) if not name.startswith("__")]
