#!/bin/sh
echo "self-test: configuration unreadable" >&2
exit 3
