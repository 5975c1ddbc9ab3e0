# TrvxS: server texts (Polish, compiled in). Ids below 32768 that are not message texts are
# the captions and labels of the dialogs and the menu, under their resource ids.
1	Zastosuj
2	Anuluj
102	Tarvex Serwer 3.0
103	Błąd inicjalizacji połączenia sieciowego.
143	Tarvex Serwer 3.0 - Konfiguracja
144	Tarvex Serwer 3.0 - Tryb symulacji
1004	&Jest zasilanie sieciowe
1005	&Zanik zasilania sieciowego
1006	&Bateria rozładowana
1007	Brak &komunikacji
1008	 Symulowany stan urządzenia UPS 
1009	&Port:
1010	&Lokalizacja:
1011	J&ęzyk:
32773	&Zmień konfigurację
32775	Za&trzymaj Tarvex Serwer 3.0
32776	Tryb &symulacji
57344	Tarvex Serwer 3.0
57345	Błąd modułu językowego.\nZostanie ustawiony język polski.
57346	Błąd inicjalizacji zegara
57347	Aplikacja jest już uruchomiona lub wystąpił błąd połączenia sieciowego.
57348	Zmiany zostaną zastosowane po ponownym uruchomieniu.
57349	Czy chcesz zatrzymać Tarvex Serwer 3.0?
57351	Tarvex Serwer 3.0 - Praca normalna
57352	Tarvex Serwer 3.0 - Praca z baterii
57353	Tarvex Serwer 3.0 - Niski stan baterii
57354	Tarvex Serwer 3.0 - Obniżanie napięcia
57355	Tarvex Serwer 3.0 - Podwyższanie napięcia
57356	Tarvex Serwer 3.0 - Praca w obejściu (bypass)
57357	Tarvex Serwer 3.0 - Brak komunikacji
57358	Tarvex Serwer 3.0 - Wyłączony
57359	Tarvex Serwer 3.0
57360	Polski
57361	Angielski
57376	Aplikacja wymaga systemu Windows 95/98/Me.
57377	Aplikacja wymaga systemu Windows NT/2000.
57378	Tryb symulacji
57379	Tarvex Serwer 3.0 - Symulacja: praca normalna
57380	Tarvex Serwer 3.0 - Symulacja: praca z baterii
57381	Tarvex Serwer 3.0 - Symulacja: niski stan baterii
57382	Tarvex Serwer 3.0 - Symulacja: wyłączony
57383	Tarvex Serwer 3.0 - Symulacja: brak komunikacji
57620	To pole nie może zawierać znaków sterujących (końców wierszy, znaków escape).
