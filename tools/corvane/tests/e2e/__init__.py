# Whole-run tests of the corvane binary against the fake exchange, and tests
# of the fake exchange itself. Run with
#   python3 -m unittest discover -s tools/corvane/tests/e2e -t tools/corvane/tests
