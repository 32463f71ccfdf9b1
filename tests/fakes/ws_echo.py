#!/usr/bin/python3
# A well-behaved WebSocket server (python3-websockets): echoes each message; "bye" closes with 1001.
import asyncio
import sys

import websockets


async def handler(ws, path=None):
    async for msg in ws:
        if msg == "bye":
            await ws.close(1001, "going away")
            return
        await ws.send(msg)


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        print("PORT %d" % port, flush=True)
        await asyncio.Future()


asyncio.run(main())
