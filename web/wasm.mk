# The library and the page's glue compiled with em++ and linked with the
# codecs; web/build.sh runs this from the top of the tree with OBJ, CODECS
# and OUT set. Paths stay relative, as ccache writes them in the dependency
# files it hands back.
sources := $(shell find src -name '*.cpp' ! -name 'sdl_*' ! -path src/main.cpp | sort) web/glue.cpp web/host_stubs.cpp
objects := $(patsubst %.cpp,$(OBJ)/%.o,$(sources))
CXXFLAGS := -std=c++20 -O2 -fexceptions -Wall -Wextra -include web/compat.h \
  -Isrc -I$(CODECS)/include -DSPNG_STATIC -MMD -MP
LDFLAGS := -O2 -fexceptions -sMODULARIZE=1 -sEXPORT_ES6=1 -sEXPORT_NAME=loadHuevat \
  -sENVIRONMENT=worker -sALLOW_MEMORY_GROWTH=1 -sINITIAL_MEMORY=33554432 \
  -sEXIT_RUNTIME=0 -sEXPORTED_FUNCTIONS=_web_run -sEXPORTED_RUNTIME_METHODS=FS,ccall \
  -sINCOMING_MODULE_JS_API=onText,print,printErr,locateFile,instantiateWasm

$(OUT)/huevat.js: $(objects) $(CODECS)/libcodecs.a
	em++ $(LDFLAGS) $(objects) $(CODECS)/libcodecs.a -o $@

$(OBJ)/%.o: %.cpp
	@mkdir -p $(dir $@)
	$(CXX_LAUNCHER) em++ $(CXXFLAGS) -c $< -o $@

-include $(objects:.o=.d)
