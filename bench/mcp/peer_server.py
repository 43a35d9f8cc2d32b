"""The benchmark's peer: a stdio MCP server written with the official SDK,
one trivial tool."""

from mcp.server.mcpserver import MCPServer

server = MCPServer("peer")


@server.tool()
def echo(text: str = "") -> str:
    """Returns its text."""
    return text


if __name__ == "__main__":
    server.run("stdio")
