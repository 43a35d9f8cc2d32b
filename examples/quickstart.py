"""A first look at dadidazod: what the installed package offers so far."""

import dadidazod

print(f"dadidazod {dadidazod.__version__}")
