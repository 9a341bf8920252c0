#!/usr/bin/env python3
# bench/flakyproxy.py LISTEN_PORT TARGET_PORT EVERY COUNT_FILE
#
# A link that drops every EVERY bytes: a TCP proxy on 127.0.0.1 that forwards each connection
# to TARGET_PORT and closes it once EVERY bytes have gone from the server to the client.
# Appends the bytes each connection carried to the client to COUNT_FILE, one line each.
import asyncio
import sys

listen_port, target_port, every = (int(a) for a in sys.argv[1:4])
count_file = sys.argv[4]
piece = 256 * 1024


async def forward_requests(reader, writer):
    try:
        while data := await reader.read(piece):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.transport.abort()  # the client went: so does the server's side


async def handle(client_reader, client_writer):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.transport.abort()
        return
    requests = asyncio.create_task(forward_requests(client_reader, server_writer))
    carried = 0
    try:
        while carried < every:
            data = await server_reader.read(min(piece, every - carried))
            if not data:
                break
            client_writer.write(data)
            carried += len(data)
            await client_writer.drain()
    except ConnectionError:
        pass
    finally:
        requests.cancel()
        server_writer.transport.abort()
        client_writer.close()  # what was carried still goes out, then the connection ends
        with open(count_file, "a") as out:
            out.write(f"{carried}\n")


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", listen_port)
    async with server:
        await server.serve_forever()


asyncio.run(main())
