# The library and the page's glue compiled with emscripten and linked with
# the codecs; web/build.sh runs this from the top of the tree with OBJ,
# CODECS and OUT set. Paths stay relative, as ccache writes them in the
# dependency files it hands back.
sources := $(shell find src -name '*.cpp' ! -name 'sdl_*' ! -path src/main.cpp | sort) web/host_stubs.cpp
objects := $(patsubst %.cpp,$(OBJ)/%.o,$(sources)) $(OBJ)/web/glue.o
CXXFLAGS := -std=c++20 -O2 -fexceptions -Wall -Wextra -include web/compat.h \
  -Isrc -Iinclude -I$(CODECS)/include -DSPNG_STATIC -DHV_BUILDING_LIBRARY=1 -MMD -MP
CFLAGS := -std=c99 -O2 -Wall -Wextra -Iinclude -MMD -MP
exported := _web_settings _web_open _web_convert _web_pixels _web_histogram_add _web_histogram_save \
  _web_histogram_load _hv_free _hv_image_free _hv_image_height _hv_image_is_indexed _hv_settings_free \
  _hv_histogram_new _hv_histogram_free _malloc _free
comma := ,
empty :=
space := $(empty) $(empty)
LDFLAGS := -O2 -fexceptions -sMODULARIZE=1 -sEXPORT_ES6=1 -sEXPORT_NAME=loadHuevat \
  -sENVIRONMENT=worker -sALLOW_MEMORY_GROWTH=1 -sINITIAL_MEMORY=33554432 -sEXIT_RUNTIME=0 \
  -sEXPORTED_FUNCTIONS=$(subst $(space),$(comma),$(exported)) \
  -sINCOMING_MODULE_JS_API=onLog,onProgress,onError,onStats,onPixels,print,printErr,locateFile,instantiateWasm

$(OUT)/huevat.js: $(objects) $(CODECS)/libcodecs.a
	em++ $(LDFLAGS) $(objects) $(CODECS)/libcodecs.a -o $@

$(OBJ)/%.o: %.cpp
	@mkdir -p $(dir $@)
	$(CXX_LAUNCHER) em++ $(CXXFLAGS) -c $< -o $@

$(OBJ)/%.o: %.c
	@mkdir -p $(dir $@)
	$(CXX_LAUNCHER) emcc $(CFLAGS) -c $< -o $@

-include $(objects:.o=.d)
