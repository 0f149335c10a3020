# Schedulers, core allocation and scheduler records.
varek_test(test_core_alloc SOURCES scheduler/test_core_alloc.cpp DEPS varek_placement varek_graph)
varek_test(test_async_recorder SOURCES scheduler/test_async_recorder.cpp DEPS varek_recorder)
varek_test(test_custom_scheduler SOURCES scheduler/test_custom_scheduler.cpp DEPS varek_scheduler)
varek_test(test_pool_scheduler SOURCES scheduler/test_pool_scheduler.cpp DEPS varek_scheduler)
varek_test(tsan_scheduler_stress SOURCES scheduler/tsan_scheduler_stress.cpp DEPS varek_scheduler LABELS tsan)
varek_test(test_scheduler_no_alloc SOURCES scheduler/test_no_alloc.cpp support/counting_new.cpp DEPS varek_scheduler)
