#!/usr/bin/env bash
# Fails when a file includes a folder above its own. The order of the
# core's subsystem folders is the one ARCHITECTURE.md gives; core/ never
# includes src/ or the window system, and neither does sidecar/.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

order=(base agents spend work terminal setup control conversations workspace connections dot dot_cli jobs automation memory remote catalog connector)
# Lookups without a process each: the check reads every include line.
declare -A rank_of
for i in "${!order[@]}"; do rank_of[${order[$i]}]=$i; done
rank() { echo "${rank_of[$1]:-unknown}"; }

status=0
for folder in core/*/; do
  own=$(basename "$folder")
  own_rank=$(rank "$own")
  if [[ $own_rank == unknown ]]; then
    echo "core/$own is not in the layer order (tools/check_layering.sh, ARCHITECTURE.md)"
    status=1
    continue
  fi
  while IFS=: read -r file _ include; do
    target=unknown
    [[ $include =~ \"core/([a-z_]+)/ ]] && target=${BASH_REMATCH[1]}
    target_rank=${rank_of[$target]:-unknown}
    if [[ $target_rank == unknown || $target_rank -gt $own_rank ]]; then
      echo "$file: core/$own must not include core/$target"
      status=1
    fi
  done < <(grep -rn --include='*.h' --include='*.cpp' '^#include "core/' "$folder" || true)
  if grep -rnE --include='*.h' --include='*.cpp' '^#include ["<](src/|gtk/|webkit/|glib)' "$folder"; then
    echo "core/ must not include src/ or the window system"
    status=1
  fi
done
# The engine's program stands on the core alone.
if grep -rnE --include='*.h' --include='*.cpp' '^#include ["<](src/|gtk/|webkit/|glib)' sidecar; then
  echo "sidecar/ must not include src/ or the window system"
  status=1
fi
exit $status
