# `make bench` regenerates docs/benchmarks.md and its figures (roughly 2 hours here, of which
# 10,000 picks from 1,000,000 × 384 take about a quarter of an hour; SKIP_LARGE=1 leaves out the
# 1,000,000-row reducer run and the time and memory series up to a million rows beside the
# reference, about an hour of it).
# `make bench-quick` is a smoke run at small sizes, written to build/bench-report/.
.PHONY: bench bench-quick

skip_large := $(filter-out 0,$(SKIP_LARGE))

bench:
	bash scripts/bench.sh $(if $(skip_large),--skip-large) \
	    --command "make bench$(if $(skip_large), SKIP_LARGE=1)"

bench-quick:
	bash scripts/bench.sh --quick --command "make bench-quick"
