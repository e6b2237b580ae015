#!/usr/bin/python3
"""A TLS server on loopback for the HTTP client's test: tls_peer.py CERT KEY MODE.

Prints "PORT DUAL" (DUAL 1 when it also listens on ::1) and answers each connection in
turn until it is killed. MODE:
  answer           the handshake, then "200" with the host name that the client sent by
                   SNI as the body ("sni=" when it sent none)
  trickle-answer   the handshake, then the same answer a byte every 200 ms
  trickle-handshake  its own part of the handshake a byte every 200 ms
  answer-tls1.1    as answer, but with TLS 1.1 at most
"""

import socket
import ssl
import sys
import time

TRICKLE_PAUSE = 0.2


def listen():
    try:
        server = socket.create_server(("::", 0), family=socket.AF_INET6, dualstack_ipv6=True)
        return server, 1
    except OSError:
        return socket.create_server(("127.0.0.1", 0)), 0


def read_head(conn):
    head = b""
    while b"\r\n\r\n" not in head:
        piece = conn.recv(4096)
        if not piece:
            return None
        head += piece
    return head


def answer_of(sni):
    body = ("sni=" + (sni or "")).encode()
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (
        len(body), body)


def trickle_handshake(conn, context):
    # The handshake through memory, so that its bytes go out one at a time.
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    session = context.wrap_bio(incoming, outgoing, server_side=True)
    while True:
        try:
            session.do_handshake()
            return
        except ssl.SSLWantReadError:
            pending = outgoing.read()
            for i in range(len(pending)):
                conn.sendall(pending[i:i + 1])
                time.sleep(TRICKLE_PAUSE)
            piece = conn.recv(4096)
            if not piece:
                return
            incoming.write(piece)


def serve(conn, context, mode):
    if mode == "trickle-handshake":
        trickle_handshake(conn, context)
        return
    sni = []
    context.sni_callback = lambda _obj, name, _ctx: sni.append(name)
    with context.wrap_socket(conn, server_side=True) as tls:
        if read_head(tls) is None:
            return
        answer = answer_of(sni[0] if sni else None)
        if mode == "answer":
            tls.sendall(answer)
            return
        for i in range(len(answer)):
            tls.sendall(answer[i:i + 1])
            time.sleep(TRICKLE_PAUSE)


def main():
    cert, key, mode = sys.argv[1:4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if mode == "answer-tls1.1":
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        mode = "answer"
    server, dual = listen()
    print(server.getsockname()[1], dual, flush=True)
    while True:
        conn, _ = server.accept()
        try:
            serve(conn, context, mode)
        except (OSError, ssl.SSLError):
            pass  # the client gave up or refused the certificate
        finally:
            conn.close()


if __name__ == "__main__":
    main()
