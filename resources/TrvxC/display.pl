# Wyświetlanie w kliencie: odczyty, stan, panele pomiarowe, lista zasilaczy, okna
# "O programie" i wyboru języka. Tytuły okien dialogowych pod identyfikatorem zasobu okna;
# pozostałe teksty okna pod identyfikatorem zasobu x 100 + n.
57356	Lista zasilaczy UPS jest pusta.\nDodaj nowy zasilacz UPS i spróbuj ponownie.
# Okno ustawień panelu odczytów.
143	Ustawienia panelu odczytów
14301	Zastosuj
14302	Anuluj
57364	Pozycja 1
57365	Pozycja 2
57366	Pozycja 3
57367	Pozycja 4
# Nazwy i jednostki odczytów.
57368	Model
57369	 
57370	Producent
57371	 
57372	Lokalizacja
57373	 
57374	Czas pracy
57375	 
57376	Napięcie wejściowe
57377	[V]
57378	Moc wyjściowa
57379	[W]
57380	Prąd wyjściowy
57381	[A]
57382	Napięcie wyjściowe
57383	[V]
57384	Napięcie akumulatora
57385	[V]
57386	Stan zasilacza UPS
57387	 
57394	Obciążenie
57395	[%]
57396	Stan akumulatora
57397	 
57401	Wersja zasilacza UPS
57402	 
57403	Autonomia
57404	[%]
57405	Diagnostyka UPS
57406	 
57409	Wyłączony
57410	 
# Kody stanu zasilacza, stan akumulatora i diagnostyka.
57388	Normalny
57389	Praca z akumulatora
57390	Obejście (bypass)
57391	Obniżanie
57392	Podwyższanie
57393	Wyłączony
57398	Dobry
57399	Słaby
57400	Do wymiany
57407	Dobry
57408	Błąd nr:
57445	nie dotyczy
# Stany monitorowania (pole stanu i lista zasilaczy).
57446	Normalny
57447	Praca z akumulatora
57448	Niski poziom akumulatora
57449	Obniżanie
57450	Podwyższanie
57451	Wyłączony
57452	Wyłączanie
57453	Obejście (bypass)
57454	Brak komunikacji
57455	 
# Panele pomiarowe.
142	Ustawienia paneli pomiarowych
14201	 Panel &1 
14202	 Panel &2 
14203	 Panel &3 
14204	Zastosuj
14205	Anuluj
57457	Napięcie wejściowe
57458	[V]
57459	Napięcie akumulatora
57460	[V]
57461	Prąd wyjściowy
57462	[A]
57463	Moc wyjściowa
57464	[W]
57465	Napięcie wyjściowe
57466	[V]
57467	Czas pracy
57468	[sek.]
57469	Wyłączony
57470	 
# Lista zasilaczy UPS.
57471	Lokalizacja
57472	Adres
57473	Stan
# Okno "O programie".
155	O programie
15501	Nasza strona internetowa:
15502	Tarvex Client wersja 3.0
15503	Wydanie:
15504	Zamknij
15505	Podręcznik użytkownika:
# Okno wyboru języka.
161	Wybór języka
16101	&Język:
16102	Zastosuj
16103	Anuluj
57494	Język zostanie zmieniony po ponownym uruchomieniu.
57495	Polski
57496	Angielski
