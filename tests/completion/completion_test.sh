#!/usr/bin/env bash
# The bash completion of orvctl, called as bash calls it: the command line is
# split into COMP_WORDS at blanks and at the characters of the default
# COMP_WORDBREAKS (":" and "@" included, a run of them making one word), with
# COMP_LINE, COMP_POINT and COMP_CWORD set for a cursor at the end of the line.
# Every case runs twice: with bash-completion's helpers loaded, as an
# interactive shell has them, and with the completion file sourced on its own.
#
# Usage: completion_test.sh COMPLETION_FILE [BASH_COMPLETION]
set -uo pipefail

completion=$(realpath "$1")
helpers=${2:-/usr/share/bash-completion/bash_completion}
[[ -r $helpers ]] || {
	echo "no bash-completion helpers at $helpers (package bash-completion)" >&2
	exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A key file below directories whose names hold the break characters.
mkdir -p "$work/ops:1/me@home"
touch "$work/ops:1/me@home/key.pem"

passed=0 failed=0
default_breaks=$' \t\n"\'@><=;|&(:' # bash's own default

# Prints what the last word of LINE may become, sorted and each followed by a
# space, in a fresh shell that loads the helpers when MODE is "helpers" (they
# turn hostcomplete off, which takes "@" out of COMP_WORDBREAKS, as in an
# interactive shell).
complete_line() { # mode, line
	bash --norc --noprofile -c '
		mode=$1 completion=$2 helpers=$3 line=$4 COMP_WORDBREAKS=$5
		if [[ $mode == helpers ]]; then
			source "$helpers" || exit 3
		fi
		source "$completion" || exit 3
		declare -F _orvctl >/dev/null || exit 3
		if [[ $mode == helpers ]] && ! declare -F _get_comp_words_by_ref >/dev/null; then
			exit 3
		fi

		# Split as bash does for completion.
		COMP_WORDS=() word= in_breaks=
		for ((i = 0; i < ${#line}; i++)); do
			c=${line:i:1}
			if [[ $c == [[:blank:]] ]]; then
				[[ -n $word ]] && COMP_WORDS+=("$word")
				word= in_breaks=
			elif [[ $COMP_WORDBREAKS == *"$c"* ]]; then
				[[ -n $word && -z $in_breaks ]] && COMP_WORDS+=("$word") && word=
				word+=$c in_breaks=yes
			else
				[[ -n $in_breaks ]] && COMP_WORDS+=("$word") && word=
				word+=$c in_breaks=
			fi
		done
		COMP_WORDS+=("$word") # the word under the cursor, empty after a blank
		COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
		COMP_LINE=$line COMP_POINT=${#line} COMP_TYPE=9 COMP_KEY=9
		COMPREPLY=()
		_orvctl orvctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
		# What the last word of the line becomes: bash replaces only the
		# current piece of it.
		tail=${line##*[[:blank:]]}
		keep=${tail%"${COMP_WORDS[COMP_CWORD]}"}
		for reply in "${COMPREPLY[@]}"; do
			printf "%s\n" "$keep$reply"
		done | sort | tr "\n" " "
	' _ "$1" "$completion" "$helpers" "$2" "$default_breaks"
}

check() { # expected (sorted, space-terminated), line
	local expected=$1 line=$2 mode got status
	for mode in helpers alone; do
		got=$(complete_line "$mode" "$line")
		status=$?
		if [[ $status -eq 0 && $got == "$expected" ]]; then
			passed=$((passed + 1))
		else
			failed=$((failed + 1))
			echo "FAILED ($mode): '$line' completes to '$got' (status $status), expected '$expected'"
		fi
	done
}

all_commands='clear console create delete dial-stdio exporter forget kill list logs metrics procs prune start status '
check "$all_commands" 'orvctl '
check 'start status ' 'orvctl st'
check 'status ' 'orvctl stat'
# A port after ":" and a user before "@" are parts of the option's value, not
# the command.
check 'list ' 'orvctl -H 127.0.0.1:8086 li'
check 'procs ' 'orvctl --ssh root@host:22 pro'
check 'procs ' 'orvctl -H 10.0.0.5:8086 -H [::1]:8087 --ssh ops@web2 pro'
check 'create ' 'orvctl --hosts=hosts --ssh ops@db1:2222 cr'
check '--json ' 'orvctl --ssh root@host:22 list --js'
check '--listen ' 'orvctl -H db:8086 console --li'
check '--listen ' 'orvctl exporter --li'
check '--token-file ' 'orvctl exporter --to'
check '--output ' 'orvctl metrics --ou'
check "$work/ops:1/me@home/key.pem " "orvctl exporter --token-file $work/ops:1/me@home/k"
check '--ended-before ' 'orvctl --ssh ops@db1 prune --en'
check '--force ' 'orvctl delete --fo'
check '' 'orvctl prune --ended-before '
check 'procs prune ' 'orvctl pr'
check '--stderr --stdout ' 'orvctl -H db:8086 logs --std'
check '--follow ' 'orvctl logs --fo'
check '' 'orvctl logs --since '
check '' 'orvctl logs -n '
check '--discard ' 'orvctl start --di'
check '--restart --restart-delay --restart-max-delay ' 'orvctl start --resta'
check 'on-failure ' 'orvctl start --restart on-'
check '--restart=always ' 'orvctl start --restart=al'
check '' 'orvctl start --restart-delay '
check '--start-limit ' 'orvctl start --restart always --st'
check '--chain ' 'orvctl kill --ch'
# Nothing is offered for the value of an option that takes a host.
check '' 'orvctl -H 127.0.0.1:80'
check '' 'orvctl --ssh root@host:'
check '' 'orvctl --ssh root@'
# After the command, only options.
check '' 'orvctl -H h:1 list '
# A file name with ":" and "@": bash replaces only what follows the last of
# them, so the completion must give no more than that.
check "$work/ops:1/me@home/key.pem " "orvctl -k $work/ops:1/me@home/k"
check "--key=$work/ops:1/me@home/key.pem " "orvctl --key=$work/ops:1/me@home/k"
# dial-stdio takes the path of a socket; a unix: target is a host's value.
check 'dial-stdio ' 'orvctl di'
check "$work/ops:1/me@home/key.pem " "orvctl dial-stdio $work/ops:1/me@home/k"
check '' 'orvctl -H unix:/run/orvd/'

echo "completion: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
