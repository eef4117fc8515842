# need COMMAND PACKAGE: stops the calling script, naming the Debian package to
# install, when COMMAND is missing. Sourced by the scripts in tools/ and
# bench/ (the tests skip instead: tests/lib.sh); tools/deps.sh installs every
# package they need.
need() {
  command -v "$1" >/dev/null 2>&1 && return 0
  echo "$(basename "$0"): $1 is not installed: apt-get install $2 (or tools/deps.sh)" >&2
  exit 1
}
