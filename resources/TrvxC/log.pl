# Dziennik zdarzeń: szablony komunikatów kodów dziennika i komunikaty dziennika.
57352	Niepoprawne wpisy w dzienniku zdarzeń. Te wpisy zostaną usunięte.
57353	Błąd czyszczenia dziennika zdarzeń.
57475	Zasilanie sieciowe obecne
57476	Zanik zasilania sieciowego
57477	Rozładowanie akumulatora
57478	Zamykanie systemu - "%s"
57479	Utrata komunikacji
57480	Uruchomienie programu
57481	Zamknięcie programu
57482	Utrata komunikacji podczas pracy z akumulatora
57483	Tryb AVR
57484	Planowane wyłączenie zasilacza UPS
57485	Tryb obejścia (bypass)
57486	Błąd podczas uruchamiania programu: %s
57487	Błąd podczas uruchamiania programu (brak nazwy programu)
57491	Błąd wyłączania zasilacza UPS
57492	Błąd wykonania zaplanowanego zadania
57660	Wiersze dziennika zdarzeń nie mogą teraz zostać zapisane w TrvxC.log (inny program blokuje plik albo dysk jest pełny). Czekają w pamięci i zostaną zapisane, gdy tylko będzie to możliwe.
