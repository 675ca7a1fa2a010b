#!/usr/bin/env bash
# The same seeds as the partition-table target: the first sectors of
# fixture disks with primary, extended and logical partitions.
exec bash "$(dirname "$0")/partition_table.sh" "$@"
