"""python3 -m quelnix.batch: the quelnix-batch command."""

import sys

from .cli import main

sys.exit(main())
