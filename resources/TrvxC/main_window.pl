# Okno główne, zasobnik oraz okna zasilaczy UPS, opcji i hasła. Etykiety bez własnego
# identyfikatora mają identyfikator okna razy 100 plus numer.
1	Zastosuj
2	Anuluj
# Menu 130.
13001	&Monitor
13002	&Konfiguracja
13003	&Dziennik zdarzeń
13004	&Pomoc
13005	&Zakończ
32782	&Zasilacze UPS
32783	Zdarzenia i &akcje
32784	&Harmonogram
32785	Panel o&dczytów
32786	Panele &pomiarowe
32792	&Język
32787	&Opcje
32788	&Przeglądaj
32789	&Wyczyść
32790	&Pomoc
32791	&O programie
# Okno główne (102).
10201	 Odczyty 
10202	 Stan 
10203	 Monitorowany zasilacz UPS 
10204	 Panel 1 
10205	 Panel 2 
10206	 Panel 3 
57441	Monitorowanie
57442	Zasilacze UPS
57456	Tarvex Client 3.0
57356	Lista zasilaczy UPS jest pusta.\nDodaj nowy zasilacz UPS i spróbuj ponownie.
57361	Czy chcesz zakończyć Tarvex Client 3.0?
57351	Nieprawidłowe hasło.
# Okno zasilaczy UPS (144).
144	Zasilacze UPS - Ustawienia
14401	 Lista &zasilaczy UPS 
1033	&Usuń
14402	 Dodaj nowy zasilacz UPS 
14403	Adres &IP/DNS:
1100	&Lokalny UPS
1035	&Przeglądaj
1036	&Dodaj
57346	Zasilacz UPS o tym adresie jest już na liście.
57362	Wybierz komputer, do którego jest podłączony zasilacz UPS
# Okno hasła (145).
145	Hasło
14501	 Wprowadź &hasło 
# Okno opcji (146).
146	Opcje
14601	 Komunikacja z Tarvex Server 
14602	Port &TCP:
1039	&Zezwalaj na zmianę ustawień
1040	&Ukryj panel "Monitorowanie"
14603	&Hasło:
14604	&Powtórz hasło:
14605	 Ustawienia 
57357	Oba hasła muszą być takie same.
57591	Port TCP musi być liczbą od 0 do 65535.
57592	Nie można zapisać hasła.\nOpcje pozostały bez zmian.
# Pomoc (32790): podręcznik użytkownika w przeglądarce pulpitu.
57593	Nie można uruchomić przeglądarki z podręcznikiem użytkownika.\nPodręcznik znajduje się tutaj: %s
57600	Nie można połączyć się z usługą Tarvex Client 3.0. Ponowna próba co kilka sekund.
# A desktop session's window beside the service: who may attach, the lost service, refusals.
57640	Nie jesteś członkiem grupy tarvex: poproś administratora
57641	Czy chcesz zamknąć to okno?\nUsługa Tarvex Client 3.0 nadal chroni ten komputer.
57642	Ten komputer nie jest chroniony, dopóki usługa nie zacznie znowu działać.
57643	Usługa odrzuciła zmianę.
57644	W międzyczasie zmieniono ustawienia; okno pokazuje bieżące. Spróbuj ponownie.
57645	Nie możesz zmienić tego ustawienia. Odblokuj opcje hasłem lub poproś administratora.
57646	Usługa nie przyjmuje tych ustawień.
57647	Nieprawidłowe hasło.
57648	Zbyt wiele błędnych haseł: odczekaj kilka sekund i spróbuj ponownie.
57649	Usługa zastosowała zmianę, ale nie mogła jej zapisać; zmiana przepadnie po ponownym uruchomieniu usługi.
57650	Usługa nie zna tego zasilacza UPS ani tego polecenia.
57651	Usługa jest zajęta sprawdzaniem haseł: spróbuj ponownie za chwilę.
57652	Ustawienia są zbyt duże dla usługi.
57653	Tylko root i użytkownik usługi mogą ustawić program uruchamiany przez zdarzenie.
57654	Zaplanowane zadanie jest nieprawidłowe.
# Menu i podpowiedź ikony w zasobniku.
57655	&Pokaż okno
57656	&Ukryj okno
57657	&Zamknij to okno
57658	%s: %s
57659	%s: %s, wyłączenie za %s s
