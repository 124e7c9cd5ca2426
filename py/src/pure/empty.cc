// Keeps the pure binding library non-empty before its helpers exist.
