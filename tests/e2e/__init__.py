# Whole-run tests of the corvane binary against the fake exchange, and tests
# of the fake exchange itself. From the repository root:
#   python3 -m unittest discover -s tests/e2e -t tests
