#!/bin/sh
echo "greeting: $(cat "$(dirname "$0")/greeting.txt")"
