#!/usr/bin/env bash
# Starts the ExecStart of UNIT as systemd would start it, on a machine where
# systemd does not run (a fresh root, CI): as its User= and Group=, with the
# state and runtime folders made or set right as StateDirectory= and
# RuntimeDirectory= do and STATE_DIRECTORY and RUNTIME_DIRECTORY naming them,
# in a clean environment of PATH and the account's variables, then
# Environment=, then the files of EnvironmentFile=, under UMask=, in /. Then
# this script is the node. The sandbox settings are not applied, and there is
# no NOTIFY_SOCKET: nothing would listen.
#
# It understands only what the node's units use, and refuses the rest of the
# syntax it meets: quoting, specifiers and variables in ExecStart= and
# Environment=, ExecStart= prefixes.
#
# usage: run-as-unit.sh UNIT
set -euo pipefail

die() { echo "run-as-unit: $*" >&2; exit 2; }
[ $# -eq 1 ] || die "usage: $0 UNIT"
unit=$1

section="" exec_start="" user="" group="" umask_value=0022 state="" state_mode=0755
runtime="" runtime_mode=0755
assignments=() env_files=()
while IFS= read -r line || [ -n "$line" ]; do
  case $line in
    '' | '#'* | ';'*) continue ;;
    '['*']') section=$line; continue ;;
  esac
  [ "$section" = "[Service]" ] || continue
  key=${line%%=*} value=${line#*=}
  case $key in
    ExecStart) exec_start=$value ;;
    User) user=$value ;;
    Group) group=$value ;;
    UMask) umask_value=$value ;;
    StateDirectory) state=$value ;;
    StateDirectoryMode) state_mode=$value ;;
    RuntimeDirectory) runtime=$value ;;
    RuntimeDirectoryMode) runtime_mode=$value ;;
    Environment)
      [[ $value =~ ^[A-Za-z_][A-Za-z0-9_]*=[^\ \"\'%$]*$ ]] ||
        die "Environment=$value: only one unquoted VARIABLE=value is understood"
      assignments+=("$value") ;;
    EnvironmentFile) env_files+=("$value") ;;
  esac
done <"$unit"

[ -n "$exec_start" ] || die "$unit has no ExecStart="
[[ $exec_start =~ ^/[^\"\'%$]*$ ]] || die "ExecStart=$exec_start: only an absolute command line without quotes, specifiers or variables is understood"
read -r -a argv <<<"$exec_start"
[ -n "$user" ] || die "$unit has no User="
group=${group:-$(id -gn "$user")}
home=$(getent passwd "$user" | cut -d: -f6)
shell=$(getent passwd "$user" | cut -d: -f7)

environment=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin
             HOME="$home" LOGNAME="$user" USER="$user" SHELL="$shell")
# Makes DIR with MODE for the account, or hands it over as systemd does.
own_folder() {
  local dir=$1 mode=$2
  if [ ! -d "$dir" ]; then
    install -d -m "$mode" -o "$user" -g "$group" "$dir"
  else
    # systemd hands an existing folder to the account, its contents with it.
    [ "$(stat -c %U:%G "$dir")" = "$user:$group" ] || chown -R "$user:$group" "$dir"
    chmod "$mode" "$dir"
  fi
}
if [ -n "$state" ]; then
  own_folder "/var/lib/$state" "$state_mode"
  environment+=(STATE_DIRECTORY="/var/lib/$state")
fi
if [ -n "$runtime" ]; then
  own_folder "/run/$runtime" "$runtime_mode"
  environment+=(RUNTIME_DIRECTORY="/run/$runtime")
fi
environment+=("${assignments[@]}")

# VARIABLE=value lines; blank lines and lines starting with # or ; are left
# out; one pair of quotes around a value is taken off. A leading - makes the
# file optional.
for f in "${env_files[@]}"; do
  optional=0
  [ "${f#-}" = "$f" ] || { optional=1; f=${f#-}; }
  if [ ! -f "$f" ]; then
    [ $optional -eq 1 ] || die "EnvironmentFile=$f does not exist"
    continue
  fi
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line#"${line%%[![:space:]]*}"}
    case $line in '' | '#'* | ';'*) continue ;; esac
    [[ $line =~ ^([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*=[[:space:]]*(.*[^[:space:]])?[[:space:]]*$ ]] ||
      die "$f: not a VARIABLE=value line: $line"
    name=${BASH_REMATCH[1]} value=${BASH_REMATCH[2]}
    if [[ $value =~ ^\"(.*)\"$ || $value =~ ^\'(.*)\'$ ]]; then value=${BASH_REMATCH[1]}; fi
    environment+=("$name=$value")
  done <"$f"
done

cd /
umask "$umask_value"
exec setpriv --reuid="$user" --regid="$group" --init-groups --no-new-privs \
  --inh-caps=-all --bounding-set=-all -- /usr/bin/env -i "${environment[@]}" "${argv[@]}"
