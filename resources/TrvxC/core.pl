# Teksty wspólne klienta.
57344	Tarvex Client 3.0
# Uruchamianie i usługa.
103	Błąd inicjalizacji połączenia sieciowego.
57493	Błąd modułu językowego.\nZostanie ustawiony język polski.
57497	Nie można zainstalować Tarvex Client 3.0\n
57498	Tarvex Client 3.0 zainstalowany\n
57499	Błąd - CreateService\n
57500	Błąd - OpenSCManager\n
57501	Zatrzymywanie Tarvex Client 3.0 
57502	\nTarvex Client 3.0 zatrzymany\n
57503	\nNie udało się zatrzymać Tarvex Client 3.0\n
57504	Tarvex Client 3.0 usunięty\n
57505	Błąd - DeleteService\n
57506	Błąd - OpenService\n
57507	Tarvex Client 3.0 uruchomiony\n
57508	Nie można uruchomić Tarvex Client 3.0\n
57509	Tarvex Client 3.0 zatrzymany\n
57510	Nie można zatrzymać Tarvex Client 3.0\n
57512	Aplikacja wymaga systemu Windows NT/2000.
# A first argument that is no verb; a verb that needs root run without it.
57513	Użycie: TrvxC [-install | -uninstall | -start | -stop | -foreground]\n  -install     instaluje usługę Tarvex Klient 3.0\n  -uninstall   zatrzymuje ją i usuwa\n  -start       uruchamia ją\n  -stop        zatrzymuje ją\n  -foreground  uruchamia klienta w tym terminalu lub w tej sesji pulpitu\nBez argumentu TrvxC jest usługą, uruchamianą przez systemd.\n
57514	Instalacja, usuwanie, uruchamianie i zatrzymywanie usługi wymagają uprawnień administratora (root).\n
57790	nie można odczytać polecenia zamknięcia systemu w %s, wiersz %u: zostanie uruchomione %s
# Start monitorowania.
57348	Błąd odczytu pliku konfiguracyjnego.\nZostanie utworzona konfiguracja domyślna.
57349	Aplikacja jest już uruchomiona lub wystąpił błąd połączenia sieciowego.
57350	Błąd inicjalizacji zegara.
# Nazwy zdarzeń.
57429	Zasilanie sieciowe obecne
57430	Zanik zasilania sieciowego
57431	Rozładowanie akumulatora
57432	Zamykanie systemu
57433	Utrata komunikacji
57434	Uruchomienie programu
57435	Zamknięcie programu
57436	Utrata komunikacji podczas pracy z akumulatora
57437	Tryb AVR
57438	Planowane wyłączenie zasilacza UPS
57439	Tryb obejścia (bypass)
# Harmonogram.
57347	Błąd dostępu do listy. Spróbuj ponownie.
57354	Czas ponownego włączenia zasilacza UPS nie może być równy 0.
57411	Wyłącz zasilacz UPS, 
57412	Wyłącz zasilacz UPS i włącz go po %02ld:%02ld, 
57413	%s o %s
57414	codziennie o %s, począwszy od %s
57415	w każdą niedzielę o %s, począwszy od %s
57416	w każdy poniedziałek o %s, począwszy od %s
57417	w każdy wtorek o %s, począwszy od %s
57418	w każdą środę o %s, począwszy od %s
57419	w każdy czwartek o %s, począwszy od %s
57420	w każdy piątek o %s, począwszy od %s
57421	w każdą sobotę o %s, począwszy od %s
