// vimo-mcp: the MCP server for AI agents, over standard input and output.
#include "vimo/mcp/server.hpp"

int main() { return vimo::mcp::vimo_mcp_main(); }
