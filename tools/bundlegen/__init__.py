"""Synthetic avatar bundles: drawn faces, identity tensors and untrained renderer graphs."""
