"""The benchmark suite behind bench/run: see bench/README.md."""
