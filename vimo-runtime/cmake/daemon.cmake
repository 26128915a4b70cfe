# The daemon program vimod.
vimo_program(vimod SOURCES src/bin/vimod.cpp src/daemon/command_line.cpp LIBS vimo_base)
