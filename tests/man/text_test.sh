#!/usr/bin/env bash
# What the manual pages must say, as a reader sees them: each page rendered
# by groff on one long line per paragraph, then searched for the sentences
# that readers were missing or that were garbled once.
#
# Usage: text_test.sh ORVD_PAGE ORVCTL_PAGE
set -uo pipefail
command -v groff >/dev/null || {
	echo "no groff (scripts/install-deps test)"
	exit 77
}
render() { LC_ALL=C.UTF-8 groff -man -Tutf8 -rLL=1000n -P-cbou "$1" 2>/dev/null | tr -s ' '; }
orvd=$(render "$1")
orvctl=$(render "$2")

passed=0 failed=0
in_order() { # page text, then what it must say, in this order
	local text=$1 rest
	shift
	for part; do
		rest=${text#*"$part"}
		if [[ $rest == "$text" ]]; then
			echo "missing or out of order: $part"
			failed=$((failed + 1))
			return
		fi
		text=$rest
	done
	passed=$((passed + 1))
}
says() { # page text, what it must say
	if [[ $1 == *"$2"* ]]; then
		passed=$((passed + 1))
	else
		echo "missing: $2"
		failed=$((failed + 1))
	fi
}
never() { # page text, what it must not say
	if [[ $1 == *"$2"* ]]; then
		echo "present: $2"
		failed=$((failed + 1))
	else
		passed=$((passed + 1))
	fi
}

# orvd(8)
never "$orvd" "On a socket the was called by"
says "$orvd" "On a socket, the log lines that name a caller (those with was called by and the audit lines, see LOG) name it by user and process"
says "$orvd" "It writes two files, both in the current working directory"
says "$orvd" "prints nothing when it succeeds: private_key.pem (mode 0600"
says "$orvd" "and public_key.pem, the public half"
for line in 'audit: start of module "NAME" as pid PID, by CALLER' \
	'audit: kill of pid PID of module "NAME", running, by CALLER' \
	'audit: kill of pid PID, which no started script has, by CALLER' \
	'audit: end of pid PID of module "NAME": exit status N after S s' \
	'audit: creation of module "NAME", by CALLER' \
	'audit: deletion of module "NAME", by CALLER' \
	'no end line of their own: the stop'"'"'s two lines, the signal'"'"'s and Clear Orv, stay the log'"'"'s last' \
	', which did not exist before , by' \
	'A script'"'"'s start is always written before its end.' \
	'a script may write a line that looks like any of them'; do
	says "$orvd" "$line"
done
says "$orvd" "or unix:PATH on a socket) and subsystem"
says "$orvd" "local_status"
never "$orvd" "(local_status).On"
says "$orvd" "(local_status). On TCP every local user can connect"
in_order "$orvd" "A tenth route, status" "An eleventh route, forget" "a twelfth route, local_status"
says "$orvd" "orvd -a unix:PATH -s SUBSYSTEM -k KEY_PATH"

# orvctl(1)
says "$orvctl" "orvctl COMMAND {OPTIONS}"
says "$orvctl" "--force"
says "$orvctl" "/usr/share/orvd/orvd-alerts.yml"
says "$orvctl" "is a public key"
says "$orvctl" "needs no private key"
says "$orvctl" "/run/orvd/orvd.sock, alone, whenever /run/orvd exists"
says "$orvctl" '"explanation": string'
says "$orvctl" '"running": [pid, ...]'
in_order "$orvctl" "export ORVCTL_KEY=~/.orvd/private_key.pem" "orvctl start ticker" "orvctl list"

echo "man text: $passed passed, $failed failed"
((failed == 0))
