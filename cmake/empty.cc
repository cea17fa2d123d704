// The shared library's code lives in morvat_core, linked in whole.
