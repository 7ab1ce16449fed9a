#!/usr/bin/python3
"""A stand-in RDP server that goes as far as the TLS handshake, for the client's pin tests.

It answers the client's X.224 connection request by selecting CredSSP, completes the TLS handshake with the
certificate it is given (read again for each connection), and reports on standard output, one line per fact, what each connection did:

  listening PORT
  connection N
  requested N PROTOCOLS     (the protocols the client asked for, in hex)
  handshake N               (TLS is up)
  data N LENGTH HEX         (the first bytes that came after the handshake; the connection is then closed)
  closed N                  (the client closed before sending anything after the handshake)
  dropped N                 (with --drop: closed during the handshake, after the client's hello)
  failed N REASON

It listens on a port chosen by the system on the given loopback address (127.0.0.1 or ::1).
"""

import argparse
import socket
import ssl
import sys
import threading

PROTOCOL_HYBRID = 0x02


def report(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("end of stream")
        data += chunk
    return data


def read_tpkt(conn):
    header = read_exact(conn, 4)
    if header[0] != 3:
        raise ValueError("not a TPKT header")
    length = int.from_bytes(header[2:4], "big")
    return header + read_exact(conn, length - 4)


def requested_protocols(request):
    # TPKT (4), X.224 length indicator and fixed part (7), then an optional cookie line, then RDP_NEG_REQ.
    body = request[11:]
    end = body.find(b"\r\n")
    if end >= 0:
        body = body[end + 2:]
    if len(body) >= 8 and body[0] == 0x01:
        return int.from_bytes(body[4:8], "little")
    return 0


def connection_confirm(protocol):
    negotiation = bytes([0x02, 0x00, 0x08, 0x00]) + protocol.to_bytes(4, "little")
    x224 = bytes([6 + len(negotiation), 0xD0, 0x00, 0x00, 0x12, 0x34, 0x00]) + negotiation
    return bytes([3, 0]) + (4 + len(x224)).to_bytes(2, "big") + x224


def serve(conn, number, certificate, key, drop):
    try:
        request = read_tpkt(conn)
        report("requested %d %x" % (number, requested_protocols(request)))
        conn.sendall(connection_confirm(PROTOCOL_HYBRID))
        if drop:
            conn.recv(4096)  # the client's hello
            report("dropped %d" % number)
            return
        # The files are read for every connection, so that a test can change the server's key between them.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate, key)
        tls = context.wrap_socket(conn, server_side=True)
        report("handshake %d" % number)
        tls.settimeout(20)
        data = tls.recv(65536)
        if data:
            report("data %d %d %s" % (number, len(data), data[:256].hex()))
        else:
            report("closed %d" % number)
        tls.close()
    except (OSError, ValueError, ssl.SSLError) as e:
        report("failed %d %s" % (number, type(e).__name__))
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--drop", action="store_true")
    args = parser.parse_args()

    family = socket.AF_INET6 if ":" in args.address else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.address, 0))
    listener.listen(8)
    report("listening %d" % listener.getsockname()[1])
    number = 0
    while True:
        conn, _ = listener.accept()
        number += 1
        report("connection %d" % number)
        threading.Thread(target=serve, args=(conn, number, args.cert, args.key, args.drop), daemon=True).start()


if __name__ == "__main__":
    main()
