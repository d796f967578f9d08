#!/usr/bin/env bash
# The SYNOPSIS of orvctl(1) is the usage line that `orvctl --help` prints.
# The page's source is read directly: each macro line's arguments are joined
# as groff joins them (.B as it is, .RI/.BR/.IR without the spaces between
# their arguments), and the lines with a space.
#
# Usage: synopsis_test.sh ORVCTL MAN_PAGE
set -euo pipefail
orvctl=$1 page=$2

synopsis=$(awk '
	/^\.SH / { inside = ($2 == "SYNOPSIS"); next }
	!inside { next }
	/^\.br/ { print line; line = ""; next }
	{
		text = $0
		if (text ~ /^\.(RI|BR|IR|RB|BI|IB) /) { sub(/^\.[A-Z][A-Z] /, "", text); gsub(/ /, "", text) }
		else if (text ~ /^\.[BI] /) { sub(/^\.[BI] /, "", text) }
		gsub(/\\-/, "-", text)
		line = line == "" ? text : line " " text
	}
	END { if (line != "") print line }
' "$page")
usage=$("$orvctl" --help | sed -n '1s/^ *//p')

if [[ $synopsis != "$usage" ]]; then
	echo "orvctl(1) SYNOPSIS: '$synopsis'"
	echo "orvctl --help:      '$usage'"
	echo "synopsis: 0 passed, 1 failed"
	exit 1
fi
echo "synopsis: 1 passed, 0 failed"
