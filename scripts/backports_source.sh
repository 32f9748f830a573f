#!/usr/bin/env bash
# Prints the apt source line of the backports suite of this Debian release, taken from the
# mirror that the machine's apt sources already use for the release itself (so it works behind
# any mirror). Prints nothing and fails when no source of the release is configured.
set -euo pipefail
codename=${1:-$(. /etc/os-release && echo "${VERSION_CODENAME:-}")}
[ -n "$codename" ] || exit 1
mirror=$(apt-get indextargets --format '$(RELEASE) $(REPO_URI)' 2>/dev/null |
  awk -v suite="$codename" '$1 == suite { print $2; exit }')
[ -n "$mirror" ] || exit 1
echo "deb ${mirror%/} $codename-backports main"
