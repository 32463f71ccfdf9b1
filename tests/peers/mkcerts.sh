#!/bin/sh
# mkcerts.sh DIR: a test CA (ca.pem) and a server certificate for localhost, 127.0.0.1 and ::1
# (server.crt, server.key), plus a self-signed one for wrong.example (wrong.crt, wrong.key) for
# name-mismatch cases. OPENSSL names the openssl program.
set -e
D=${1:-.}
OPENSSL=${OPENSSL:-openssl}
cd "$D"
"$OPENSSL" req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj "/CN=Mail Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
"$OPENSSL" req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > ext.cnf
"$OPENSSL" x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.crt -days 30 -extfile ext.cnf 2>/dev/null
"$OPENSSL" req -x509 -newkey rsa:2048 -nodes -keyout wrong.key -out wrong.crt -days 30 -subj "/CN=wrong.example" \
  -addext "subjectAltName=DNS:wrong.example" 2>/dev/null
chmod 600 ./*.key
chmod 644 ./*.crt ca.pem
