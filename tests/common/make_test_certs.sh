#!/bin/sh
# Makes the certificates of the TLS tests in DIR with openssl:
#   ca.pem            the CA the logger trusts for clients, and clients for the logger
#   logger.pem/.key   the logger's, for the name "localhost" only (no IP entry)
#   client.pem/.key   a client's, signed by ca
#   other-ca.pem      a second CA, and stranger.pem/.key, a client's signed by it
#   receiver.pem/.key a syslog receiver's, for "localhost" and 127.0.0.1, signed by ca
#   elsewhere.pem/.key a receiver's for another name (other.example), signed by ca
# Short-lived EC keys: made in well under a second.
set -eu
dir=$1
cd "$dir"
ca() { # NAME
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=$1" -keyout "$1.key" -out "$1.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
leaf() { # NAME CA EXTENSIONS
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$1" \
    -keyout "$1.key" -out "$1.csr" 2>/dev/null
  printf '%s\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
ca ca
ca other-ca
leaf logger ca "subjectAltName=DNS:localhost
extendedKeyUsage=serverAuth"
leaf client ca "extendedKeyUsage=clientAuth"
leaf stranger other-ca "extendedKeyUsage=clientAuth"
leaf receiver ca "subjectAltName=DNS:localhost,IP:127.0.0.1
extendedKeyUsage=serverAuth"
leaf elsewhere ca "subjectAltName=DNS:other.example
extendedKeyUsage=serverAuth"
chmod 600 ./*.key
