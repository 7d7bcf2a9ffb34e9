#!/bin/sh
# Stands in for npm: `npm pack` fails (FAKE_NPM=fail) or delivers a tarball
# that is not the pinned one (FAKE_NPM=wrong).
dest=.
while [ $# -gt 0 ]; do
  [ "$1" = "--pack-destination" ] && dest=$2
  shift
done
case "$FAKE_NPM" in
  wrong)
    echo "not the package" > "$dest/nodejs-whisper-0.3.1.tgz"
    echo "nodejs-whisper-0.3.1.tgz"
    ;;
  *)
    echo "npm ERR! code E404" >&2
    echo "npm ERR! 404 Not Found - GET https://registry.npmjs.org/nodejs-whisper" >&2
    exit 1
    ;;
esac
