#!/usr/bin/env bash
# Builds and runs the application.
echo "The application executable does not exist yet; see README.md." >&2
exit 1
