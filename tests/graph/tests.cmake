# Graph description: file records, loader, model, use_workers grammar.

# Registry module for the loader tests: functions that show what an init
# function receives.
if(NOT TARGET varek_fnmod_graphtest)
  varek_function_module(graphtest ${CMAKE_CURRENT_LIST_DIR}/test_functions.cpp)
endif()

varek_test(test_graph_file SOURCES graph/test_graph_file.cpp DEPS varek_graph MODULES builtin)
varek_test(test_graph_loader SOURCES graph/test_graph_loader.cpp DEPS varek_graph MODULES builtin graphtest)
varek_test(test_graph_model SOURCES graph/test_graph_model.cpp DEPS varek_graph MODULES builtin)
varek_test(test_worker_range SOURCES graph/test_worker_range.cpp DEPS varek_graph)
varek_test(test_dot_writer SOURCES graph/test_dot_writer.cpp DEPS varek_graph MODULES builtin)
