varek_test(test_network_receiver SOURCES network/test_receiver.cpp DEPS varek_network)
varek_test(test_packet_functions SOURCES network/test_packet_functions.cpp DEPS varek_graph varek_network
           MODULES builtin packet)
varek_test(tsan_network_channel SOURCES network/tsan_channel.cpp DEPS varek_network LABELS tsan)
