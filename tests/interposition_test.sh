#!/usr/bin/env bash
# The shared library binds its own calls: a client that defines functions
# under the names of exported building blocks gets the same output as one
# that does not (both built from tests/interpose_client.c), and its
# functions are never called from inside the library.
#   tests/interposition_test.sh PLAIN_CLIENT OVERRIDING_CLIENT
set -uo pipefail
plain=$("${1:?usage: interposition_test.sh PLAIN OVERRIDING}") || { echo "the plain client failed"; exit 1; }
overriding=$("${2:?usage: interposition_test.sh PLAIN OVERRIDING}")
called=$?
echo "plain:      $plain"
echo "overriding: $overriding"
[ $called -eq 0 ] || exit 1
[ "$plain" = "$overriding" ] || { echo "the application's definitions changed the library's output"; exit 1; }
